#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "Platform/windows_api.h"
#include "core/base/text.h"
#include "testing/scoped_machine.h"
#include "testing/scoped_token.h"

namespace {

namespace fs = std::filesystem;
using winstandin::testing::ScopedToken;

typedef DWORD(WINAPI* GetTempPath2WFunction)(DWORD, LPWSTR);

class TempPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_temp = m_machine.Root() / "user-temp";
    fs::create_directories(m_temp);
    ::setenv("TMPDIR", m_temp.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("TMPDIR"); }

  static std::string TempPath() {
    WCHAR buffer[MAX_PATH + 1] = {};
    const DWORD length = GetTempPath2W(MAX_PATH + 1, buffer);
    EXPECT_EQ(length, std::wcslen(buffer));
    return winstandin::text::ToUtf8(buffer);
  }

  winstandin::testing::ScopedMachine m_machine;
  fs::path m_temp;
};

TEST_F(TempPathTest, LocalSystemHasAFolderOfItsOwnThatNoOtherAccountMayEnter) {
  ScopedToken system(winstandin::accounts::LocalSystem());
  const std::string path = TempPath();
  EXPECT_EQ(path, (m_machine.Root() / "Windows" / "SystemTemp").string() + "/");
  struct stat status {};
  ASSERT_EQ(0, ::lstat(path.c_str(), &status));
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  EXPECT_EQ(status.st_uid, ::geteuid());
}

TEST_F(TempPathTest, OtherAccountsHaveTheUsualTemporaryFolder) {
  for (const auto& token : {ScopedToken::StandardUser(), ScopedToken::ElevatedAdministrator()}) {
    ScopedToken scoped(token);
    EXPECT_EQ(TempPath(), m_temp.string() + "/") << token.user;
  }
  EXPECT_EQ(TempPath(), m_temp.string() + "/");  // the console user: no token variables
  ::unsetenv("TMPDIR");
  EXPECT_EQ(TempPath(), "/tmp/");
}

TEST_F(TempPathTest, ASmallBufferGetsTheSizeItNeeds) {
  const std::string expected = m_temp.string() + "/";
  WCHAR small[4] = {L'x', L'x', L'x', L'x'};
  EXPECT_EQ(GetTempPath2W(4, small), expected.size() + 1);
  EXPECT_EQ(small[0], L'x');
  EXPECT_EQ(GetTempPath2W(0, nullptr), expected.size() + 1);
}

TEST_F(TempPathTest, WindowsCodeFindsItInKernel32ByName) {
  HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  ASSERT_NE(kernel32, nullptr);
  EXPECT_EQ(GetModuleHandleW(L"KERNEL32"), kernel32);
  auto function = reinterpret_cast<GetTempPath2WFunction>(reinterpret_cast<void (*)()>(GetProcAddress(kernel32, "GetTempPath2W")));
  ASSERT_NE(function, nullptr);
  WCHAR buffer[MAX_PATH + 1] = {};
  EXPECT_GT(function(MAX_PATH + 1, buffer), 0u);
  EXPECT_EQ(winstandin::text::ToUtf8(buffer), m_temp.string() + "/");
  SetLastError(0);
  EXPECT_EQ(GetProcAddress(kernel32, "GetTempPath3W"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
}

}  // namespace
