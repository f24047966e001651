// BCryptGenRandom of the stand-in: the system's preferred generator only.
#include <gtest/gtest.h>

#include <vector>

#include "Platform/random_api.h"

namespace {

TEST(StandinRandomTest, TheSystemGeneratorFillsTheBufferAndNothingElseServes) {
  std::vector<UCHAR> first(32, 0), second(32, 0);
  ASSERT_EQ(STATUS_SUCCESS, BCryptGenRandom(nullptr, first.data(), 32, BCRYPT_USE_SYSTEM_PREFERRED_RNG));
  ASSERT_EQ(STATUS_SUCCESS, BCryptGenRandom(nullptr, second.data(), 32, BCRYPT_USE_SYSTEM_PREFERRED_RNG));
  EXPECT_NE(first, second);  // equal by chance once in 2^256
  EXPECT_NE(std::vector<UCHAR>(32, 0), first);
  EXPECT_EQ(STATUS_SUCCESS, BCryptGenRandom(nullptr, nullptr, 0, BCRYPT_USE_SYSTEM_PREFERRED_RNG));

  std::vector<UCHAR> untouched(8, 0);
  EXPECT_EQ(STATUS_INVALID_HANDLE, BCryptGenRandom(nullptr, untouched.data(), 8, 0));
  int provider = 0;
  EXPECT_EQ(STATUS_INVALID_PARAMETER,
            BCryptGenRandom(&provider, untouched.data(), 8, BCRYPT_USE_SYSTEM_PREFERRED_RNG));
  EXPECT_EQ(STATUS_INVALID_PARAMETER, BCryptGenRandom(nullptr, nullptr, 8, BCRYPT_USE_SYSTEM_PREFERRED_RNG));
  EXPECT_EQ(std::vector<UCHAR>(8, 0), untouched);
}

}  // namespace
