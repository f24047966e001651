#include <gtest/gtest.h>

#include "Platform/windows_api.h"

namespace {

// A process that no control manager started has no status handle: every report fails with a bad handle.
TEST(ServiceStatusTest, UnknownHandlesFail) {
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, SERVICE_ACCEPT_STOP, 0, 0, 0, 0};
  for (SERVICE_STATUS_HANDLE handle : {static_cast<SERVICE_STATUS_HANDLE>(nullptr),
                                       reinterpret_cast<SERVICE_STATUS_HANDLE>(static_cast<uintptr_t>(0x1234))}) {
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(FALSE, SetServiceStatus(handle, &status));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
  }
}

}  // namespace
