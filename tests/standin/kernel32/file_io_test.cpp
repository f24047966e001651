// CreateFileW, WriteFile, FlushFileBuffers, DeleteFileW and MoveFileExW of the stand-in.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Platform/process_api.h"
#include "Platform/windows_api.h"
#include "support/temp_folder.h"
#include "support/text_files.h"

namespace {

namespace fs = std::filesystem;
using qmz::testing::ReadText;

unsigned Mode(const fs::path& file) {
  struct stat info {};
  return ::stat(file.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
}

void Put(const fs::path& file, const std::string& text) { std::ofstream(file) << text; }

class FileIoTest : public ::testing::Test {
 protected:
  fs::path In(const char* name) const { return m_folder.Path() / name; }

  // Makes the file with the text; the last error of CreateFileW in *created.
  bool Make(const fs::path& file, DWORD disposition, const std::string& text, bool restricted, DWORD* created) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (restricted) {
      EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;SY)(A;;FA;;;BA)", SDDL_REVISION_1,
                                                                       &descriptor, nullptr));
    }
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
    HANDLE handle = CreateFileW(file.wstring().c_str(), GENERIC_WRITE, 0, restricted ? &attributes : nullptr,
                                disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    *created = GetLastError();
    LocalFree(descriptor);
    if (handle == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const bool ok = WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                    written == text.size() && FlushFileBuffers(handle);
    EXPECT_TRUE(CloseHandle(handle));
    return ok;
  }

  qmz::testing::TempFolder m_folder{"pivalo-file-io"};
};

TEST_F(FileIoTest, CreateFileMakesAFileWithTheAccessOfItsDescriptor) {
  DWORD error = 0;
  ASSERT_TRUE(Make(In("key"), CREATE_NEW, "secret", true, &error));
  EXPECT_EQ(ERROR_SUCCESS, error);
  EXPECT_EQ("secret", ReadText(In("key")));
  EXPECT_EQ(0600u, Mode(In("key")));
  ASSERT_TRUE(Make(In("plain"), CREATE_NEW, "open", false, &error));
  EXPECT_EQ(0644u, Mode(In("plain")));

  // CREATE_ALWAYS empties an existing file, which keeps its access.
  ASSERT_TRUE(Make(In("plain"), CREATE_ALWAYS, "new", true, &error));
  EXPECT_EQ(ERROR_ALREADY_EXISTS, error);
  EXPECT_EQ("new", ReadText(In("plain")));
  EXPECT_EQ(0644u, Mode(In("plain")));

  fs::create_directory(In("folder"));
  const struct {
    const char* name;
    fs::path file;
    DWORD disposition;
    DWORD error;
  } failures[] = {
      {"an existing file, CREATE_NEW", In("key"), CREATE_NEW, ERROR_FILE_EXISTS},
      {"a folder", In("folder"), CREATE_ALWAYS, ERROR_ACCESS_DENIED},
      {"a missing folder", In("missing") / "file", CREATE_NEW, ERROR_PATH_NOT_FOUND},
      {"an unsupported disposition", In("other"), 3, ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Make(c.file, c.disposition, "x", false, &error));
    EXPECT_EQ(c.error, error);
  }
  EXPECT_EQ("secret", ReadText(In("key")));
  EXPECT_FALSE(fs::exists(In("other")));

  DWORD written = 7;
  EXPECT_FALSE(WriteFile(reinterpret_cast<HANDLE>(12345), "x", 1, &written, nullptr));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
}

TEST_F(FileIoTest, MoveAndDeleteFollowWindowsRules) {
  Put(In("a"), "A");
  Put(In("b"), "B");
  fs::create_directories(In("folder") / "inner");

  EXPECT_FALSE(MoveFileExW(In("a").wstring().c_str(), In("b").wstring().c_str(), 0));
  EXPECT_EQ(ERROR_ALREADY_EXISTS, GetLastError());
  EXPECT_FALSE(MoveFileExW(In("a").wstring().c_str(), In("folder").wstring().c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
  EXPECT_FALSE(MoveFileExW(In("folder").wstring().c_str(), In("c").wstring().c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
  EXPECT_FALSE(MoveFileExW(In("missing").wstring().c_str(), In("c").wstring().c_str(), 0));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
  EXPECT_EQ("A", ReadText(In("a")));
  EXPECT_EQ("B", ReadText(In("b")));

  ASSERT_TRUE(MoveFileExW(In("a").wstring().c_str(), In("b").wstring().c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
  EXPECT_FALSE(fs::exists(In("a")));
  EXPECT_EQ("A", ReadText(In("b")));

  EXPECT_FALSE(DeleteFileW(In("a").wstring().c_str()));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
  EXPECT_FALSE(DeleteFileW((In("missing") / "a").wstring().c_str()));
  EXPECT_EQ(ERROR_PATH_NOT_FOUND, GetLastError());
  EXPECT_FALSE(DeleteFileW(In("folder").wstring().c_str()));
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
  EXPECT_TRUE(fs::is_directory(In("folder") / "inner"));
  EXPECT_TRUE(DeleteFileW(In("b").wstring().c_str()));
  EXPECT_FALSE(fs::exists(In("b")));
}

}  // namespace
