// The service object's status record and its reports with the checkpoint rules.
#include <gtest/gtest.h>

#include "support/server_test_support.h"

namespace {

using qmz::PivaloService;
using qmz::PivaloServiceTestAccess;

void ExpectRecord(const PivaloService& service, DWORD state, DWORD checkPoint) {
  const SERVICE_STATUS& status = PivaloServiceTestAccess::ServiceStatus(service);
  EXPECT_EQ(SERVICE_WIN32_OWN_PROCESS, status.dwServiceType);
  EXPECT_EQ(state, status.dwCurrentState);
  EXPECT_EQ(0x85u, status.dwControlsAccepted);
  EXPECT_EQ(0u, status.dwWin32ExitCode);
  EXPECT_EQ(0u, status.dwServiceSpecificExitCode);
  EXPECT_EQ(checkPoint, status.dwCheckPoint);
  EXPECT_EQ(0u, status.dwWaitHint);
}

TEST(ServiceStatusReportTest, ConstructionLeavesStartPendingAndTheCounterAtOne) {
  PivaloService service;
  ExpectRecord(service, SERVICE_START_PENDING, 0);
  EXPECT_EQ(1u, PivaloServiceTestAccess::CheckPoint(service));
  EXPECT_EQ(nullptr, PivaloServiceTestAccess::StatusHandle(service));
  EXPECT_FALSE(PivaloServiceTestAccess::HasLoop(service));
  EXPECT_FALSE(PivaloServiceTestAccess::HasApp(service));
  EXPECT_FALSE(PivaloServiceTestAccess::HasWmiEvent(service));
  EXPECT_FALSE(PivaloServiceTestAccess::IsServerThreadRunning(service));
}

TEST(ServiceStatusReportTest, CheckpointsOfSuccessiveReports) {
  // A report with no argument (-1 here) reports the current state again.
  struct Case {
    const char* name;
    std::vector<long> reports;
    std::vector<DWORD> checkPoints;
  } cases[] = {
      {"service start", {SERVICE_START_PENDING, SERVICE_RUNNING}, {2, 0}},
      {"start then stop", {SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_STOP_PENDING, SERVICE_STOPPED}, {2, 0, 1, 0}},
      {"re-report while running", {SERVICE_START_PENDING, SERVICE_RUNNING, -1, -1}, {2, 0, 0, 0}},
      {"two pending reports in a row", {SERVICE_START_PENDING, SERVICE_START_PENDING, SERVICE_STOP_PENDING}, {2, 3, 4}},
      {"re-report while pending", {SERVICE_STOP_PENDING, -1}, {2, 3}},
      {"a reset between pending reports", {SERVICE_STOP_PENDING, SERVICE_STOPPED, SERVICE_START_PENDING}, {2, 0, 1}},
      {"shutdown", {SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_STOPPED}, {2, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PivaloService service;
    DWORD state = SERVICE_START_PENDING;
    for (size_t i = 0; i < c.reports.size(); ++i) {
      SetLastError(ERROR_SUCCESS);
      BOOL result;
      if (c.reports[i] < 0) {
        result = PivaloServiceTestAccess::ReportServiceStatus(service);
      } else {
        state = static_cast<DWORD>(c.reports[i]);
        result = PivaloServiceTestAccess::ReportServiceStatus(service, state);
      }
      // Without a status handle (console mode, no control manager) every report fails, and changes
      // nothing outside the object.
      EXPECT_EQ(FALSE, result);
      EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
      ExpectRecord(service, state, c.checkPoints[i]);
      EXPECT_EQ(c.checkPoints[i], PivaloServiceTestAccess::CheckPoint(service));
    }
  }
}

}  // namespace
