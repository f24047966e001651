// The service object's lifecycle in process: COM set-up, the control handler's table, controls that arrive
// before ServiceStart has reported SERVICE_RUNNING, a stop during the start, the clean-up once under a
// stop/shutdown race, and a server thread that does not end within its 3000 ms.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "Common/logging.h"
#include "Platform/com_api.h"
#include "support/server_test_support.h"
#include "testing/scoped_machine.h"

namespace {

using qmz::PivaloService;
using qmz::PivaloServiceTestAccess;
using qmz::testing::CapturedLog;
using namespace std::chrono_literals;

class ServiceObjectLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CapturedLog::Install();
    CapturedLog::Clear();
  }
  void TearDown() override { PivaloServiceTestAccess::SetService(nullptr); }

  winstandin::testing::ScopedMachine machine;
};

TEST_F(ServiceObjectLifecycleTest, ChangedApartmentModeIsLoggedAndSecurityIsStillSetUp) {
  PivaloService service;
  std::thread([&] {
    ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    PivaloServiceTestAccess::InitialCOM(service);
    // The security was set up by InitialCOM: a second set-up is too late.
    EXPECT_EQ(RPC_E_TOO_LATE, CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                                   RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr));
    CoUninitialize();
  }).join();
  EXPECT_EQ(1u, CapturedLog::CountExact("CoInitializeEx() failed, hr = -2147417850")) << CapturedLog::Text();
  EXPECT_EQ(0u, CapturedLog::Count("InitialWMICOMRunTimeSecurity() failed"));
}

TEST_F(ServiceObjectLifecycleTest, HandlerAnswersEveryControlWithoutAnActionAndKeepsItsStatus) {
  PivaloService service;
  PivaloServiceTestAccess::SetService(&service);
  PivaloServiceTestAccess::ServiceStart(service);  // the server thread starts and ends: no TLS files here
  ASSERT_TRUE(PivaloServiceTestAccess::WaitForServerThreadExit(service, 5000));
  // The start-up worker's last line: the console shows the sign-in screen.
  ASSERT_TRUE(CapturedLog::WaitFor("OnStart() worker thread: the session did not become active: 1"))
      << CapturedLog::Text();
  const SERVICE_STATUS before = PivaloServiceTestAccess::ServiceStatus(service);
  const size_t lines = CapturedLog::Messages().size();
  std::vector<DWORD> codes = {0, 2, 3, 4, 255, 256, 1000};
  for (DWORD code = 6; code <= 13; ++code) codes.push_back(code);
  for (DWORD code = 15; code <= 127; ++code) codes.push_back(code);
  for (DWORD code : codes) {
    SCOPED_TRACE(code);
    EXPECT_EQ(NO_ERROR, PivaloServiceTestAccess::ServiceCtrlHandler(code));
    const SERVICE_STATUS& after = PivaloServiceTestAccess::ServiceStatus(service);
    EXPECT_EQ(0, std::memcmp(&before, &after, sizeof(before)));
    EXPECT_EQ(0u, PivaloServiceTestAccess::CheckPoint(service));
  }
  EXPECT_EQ(lines, CapturedLog::Messages().size()) << CapturedLog::Text();
}

TEST_F(ServiceObjectLifecycleTest, ShutdownThatArrivesDuringServiceStartWaitsForItsRunningReport) {
  PivaloService service;
  PivaloServiceTestAccess::SetService(&service);
  std::atomic<bool> handled{false};
  std::thread dispatcher([&] {
    PivaloServiceTestAccess::ServiceCtrlHandler(SERVICE_CONTROL_SHUTDOWN);
    handled = true;
  });
  // Not before ServiceStart: the handler waits.
  std::this_thread::sleep_for(200ms);  // a bounded look for a wrong early action, not a hand-off
  EXPECT_FALSE(handled.load());
  EXPECT_EQ(0u, CapturedLog::Count("qmz::PivaloService::OnShutdown"));
  PivaloServiceTestAccess::ServiceStart(service);
  dispatcher.join();
  EXPECT_EQ(1u, CapturedLog::CountExact("qmz::PivaloService::OnShutdown"));
  // SERVICE_STOPPED is the last state: no SERVICE_RUNNING report came after it.
  EXPECT_EQ(SERVICE_STOPPED, PivaloServiceTestAccess::ServiceStatus(service).dwCurrentState);
  EXPECT_LT(CapturedLog::IndexOf("qmz::PivaloService::OnStart() Current thread: "),
            CapturedLog::IndexOf("qmz::PivaloService::OnShutdown"));
}

class ServiceWithTlsTest : public ServiceObjectLifecycleTest {
 protected:
  void SetUp() override {
    ServiceObjectLifecycleTest::SetUp();
    ASSERT_TRUE(qmz::testing::ProvisionTls(qmz::testing::ExecutableFolder()));
  }

  PivaloService service;
};

// The stop control waits for the RUNNING report, then meets a server thread that may not have set its
// loop yet: either way the server ends on its own, before the 3000 ms after which it would be killed (a
// killed server body writes no exit line).
TEST_F(ServiceWithTlsTest, StopThatArrivesDuringServiceStartEndsTheServerWithoutTheKill) {
  PivaloServiceTestAccess::SetService(&service);
  std::thread dispatcher([] { PivaloServiceTestAccess::ServiceCtrlHandler(SERVICE_CONTROL_STOP); });
  PivaloServiceTestAccess::ServiceStart(service);
  dispatcher.join();
  EXPECT_EQ(SERVICE_STOPPED, PivaloServiceTestAccess::ServiceStatus(service).dwCurrentState);
  EXPECT_FALSE(PivaloServiceTestAccess::IsServerThreadRunning(service));
  EXPECT_FALSE(PivaloServiceTestAccess::HasLoop(service));
  EXPECT_EQ(1u, CapturedLog::CountExact("WebSocket server thread exit.")) << CapturedLog::Text();
  EXPECT_LT(CapturedLog::IndexOf("qmz::PivaloService::OnStop() Current thread: "),
            CapturedLog::IndexOf("WebSocket server thread exit."));
}

class ServiceCleanUpTest : public ServiceWithTlsTest {
 protected:
  void SetUp() override {
    ServiceWithTlsTest::SetUp();
    PivaloServiceTestAccess::StartWebSocketServer(service);
    ASSERT_TRUE(CapturedLog::WaitFor("Listening on port: 6262")) << CapturedLog::Text();
  }
};

TEST_F(ServiceCleanUpTest, CleanUpRunsOnceWhenStopAndShutdownRace) {
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  std::atomic<bool> serverRunningAfterStop{true};
  std::atomic<bool> serverRunningAfterShutdown{true};
  std::thread stop([&] {
    start.wait();
    PivaloServiceTestAccess::OnStop(service);
    serverRunningAfterStop = PivaloServiceTestAccess::IsServerThreadRunning(service);
  });
  std::thread shutdown([&] {
    start.wait();
    PivaloServiceTestAccess::OnShutdown(service);
    serverRunningAfterShutdown = PivaloServiceTestAccess::IsServerThreadRunning(service);
  });
  go.set_value();
  stop.join();
  shutdown.join();
  // The later caller waited for the first run to end: neither returned while the server thread ran.
  EXPECT_FALSE(serverRunningAfterStop.load());
  EXPECT_FALSE(serverRunningAfterShutdown.load());
  EXPECT_FALSE(PivaloServiceTestAccess::HasLoop(service));
  EXPECT_EQ(1u, CapturedLog::Count("qmz::PivaloService::OnStop() Current thread: "));
  EXPECT_EQ(1u, CapturedLog::CountExact("qmz::PivaloService::OnShutdown"));
  EXPECT_EQ(1u, CapturedLog::CountExact("WebSocket server thread exit."));
  // A later call returns at once and runs nothing.
  PivaloServiceTestAccess::OnShutdown(service);
  EXPECT_EQ(2u, CapturedLog::CountExact("qmz::PivaloService::OnShutdown"));
  EXPECT_EQ(1u, CapturedLog::CountExact("WebSocket server thread exit."));
}

TEST_F(ServiceCleanUpTest, ServerThreadThatDoesNotEndIsKilledAfter3000MsAndItsLoopIsLeftAlone) {
  // The loop is held up, so the server thread does not end when it is asked to.
  std::atomic<bool> release{false};
  ASSERT_TRUE(PivaloServiceTestAccess::PostToLoop(service, [&release] {
    while (!release) std::this_thread::sleep_for(10ms);
  }));
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(PivaloServiceTestAccess::CleanUp(service));
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(took, 3000ms);
  EXPECT_LT(took, 6000ms);
  EXPECT_FALSE(PivaloServiceTestAccess::IsServerThreadRunning(service));
  EXPECT_FALSE(PivaloServiceTestAccess::HasLoop(service));
  // A firmware event now finds no loop and is dropped.
  service.OnFanStatusChanged(true);
  EXPECT_FALSE(PivaloServiceTestAccess::PostToLoop(service, [] {}));
  release = true;
  // The killed thread runs nothing more of its body.
  std::this_thread::sleep_for(100ms);  // a bounded look for a wrong late action, not a hand-off
  EXPECT_EQ(0u, CapturedLog::Count("WebSocket server thread exit."));
  // The destructor (at the end of the test) deletes the app the killed thread left, on its allocated loop.
}

}  // namespace
