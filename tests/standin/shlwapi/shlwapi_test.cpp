#include <gtest/gtest.h>

#include <string>

#include "Platform/shell_path_api.h"

namespace {

TEST(ShlwapiTest, RemoveFileSpec) {
  struct Case {
    const wchar_t* path;
    const wchar_t* expected;
    BOOL removed;
  } cases[] = {
      {L"/opt/Pivalo/PivaloService.exe", L"/opt/Pivalo", TRUE},
      {L"/PivaloService.exe", L"/", TRUE},
      {L"/", L"/", FALSE},
      {L"PivaloService.exe", L"", TRUE},
      {L"", L"", FALSE},
      {L"Pivalo\\Assets\\a.png", L"Pivalo\\Assets", TRUE},
      {L"/opt/Pivalo/", L"/opt/Pivalo", TRUE},
  };
  for (const auto& c : cases) {
    wchar_t buffer[MAX_PATH] = {};
    std::wcscpy(buffer, c.path);
    EXPECT_EQ(c.removed, PathRemoveFileSpecW(buffer)) << c.path;
    EXPECT_EQ(std::wstring(c.expected), std::wstring(buffer)) << c.path;
  }
}

TEST(ShlwapiTest, Append) {
  struct Case {
    const wchar_t* path;
    const wchar_t* more;
    const wchar_t* expected;
  } cases[] = {
      {L"/opt/Pivalo", L"server_key.pem", L"/opt/Pivalo/server_key.pem"},
      {L"/opt/Pivalo/", L"server_key.pem", L"/opt/Pivalo/server_key.pem"},
      {L"/opt/Pivalo", L"/server_key.pem", L"/opt/Pivalo/server_key.pem"},
      {L"/", L"server_key.pem", L"/server_key.pem"},
      {L"", L"server_key.pem", L"server_key.pem"},
      {L"/opt/Pivalo", L"", L"/opt/Pivalo"},
  };
  for (const auto& c : cases) {
    wchar_t buffer[MAX_PATH] = {};
    std::wcscpy(buffer, c.path);
    EXPECT_EQ(TRUE, PathAppendW(buffer, c.more)) << c.path << L" + " << c.more;
    EXPECT_EQ(std::wstring(c.expected), std::wstring(buffer));
  }
}

TEST(ShlwapiTest, AppendThatDoesNotFitFailsAndKeepsThePath) {
  wchar_t buffer[MAX_PATH] = {};
  const std::wstring base(MAX_PATH - 10, L'a');
  std::wcscpy(buffer, base.c_str());
  EXPECT_EQ(FALSE, PathAppendW(buffer, L"server_key.pem"));
  EXPECT_EQ(base, std::wstring(buffer));

  const std::wstring fits(MAX_PATH - 3, L'a');  // with "/b" and the terminator: MAX_PATH exactly
  std::wcscpy(buffer, fits.c_str());
  EXPECT_EQ(TRUE, PathAppendW(buffer, L"b"));
  EXPECT_EQ(fits + L"/b", std::wstring(buffer));
}

}  // namespace
