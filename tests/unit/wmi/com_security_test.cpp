// The process-wide COM security: set once per process, refused afterwards.
#include <gtest/gtest.h>

#include <cstdlib>

#include "PivaloService/Source/WMI/com_security.h"
#include "Platform/com_api.h"

namespace {

// Each case runs in a process of its own, where no COM security has been set yet.
class ComSecurityDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ComSecurityDeathTest, FirstCallSucceedsAndASecondIsTooLate) {
  EXPECT_EXIT(
      {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        bool first = qmz::InitialWMICOMRunTimeSecurity();
        HRESULT again = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                             RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
        bool second = qmz::InitialWMICOMRunTimeSecurity();
        std::exit(first && again == RPC_E_TOO_LATE && !second ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(ComSecurityDeathTest, NeedsAnApartment) {
  EXPECT_EXIT(
      {
        bool outside = qmz::InitialWMICOMRunTimeSecurity();
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        bool inside = qmz::InitialWMICOMRunTimeSecurity();
        std::exit(!outside && inside ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
