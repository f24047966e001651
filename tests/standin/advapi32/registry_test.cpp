#include <gtest/gtest.h>

#include <cstring>

#include "Platform/windows_api.h"
#include "testing/scoped_machine.h"

namespace {

class RegistryTest : public ::testing::Test {
 protected:
  winstandin::testing::ScopedMachine machine;
};

TEST_F(RegistryTest, ValuesRoundTripAndNamesIgnoreCase) {
  HKEY key = nullptr;
  DWORD disposition = 0;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\QMZ\\Pivalo", 0, nullptr, 0, KEY_ALL_ACCESS,
                                           nullptr, &key, &disposition));
  EXPECT_EQ(REG_CREATED_NEW_KEY, disposition);
  DWORD five = 5;
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, L"LogLevel", 0, REG_DWORD, reinterpret_cast<BYTE*>(&five), 4));
  ASSERT_EQ(ERROR_SUCCESS, RegCloseKey(key));
  EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(key));

  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"software\\qmz\\PIVALO", 0, KEY_READ, &key));
  DWORD type = 0, value = 0, size = 0;
  ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(key, L"loglevel", nullptr, &type, nullptr, &size));
  EXPECT_EQ(4u, size);
  EXPECT_EQ(REG_DWORD, type);
  size = 2;
  EXPECT_EQ(ERROR_MORE_DATA, RegQueryValueExW(key, L"LogLevel", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size));
  size = 4;
  ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(key, L"LogLevel", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size));
  EXPECT_EQ(5u, value);
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExW(key, L"Missing", nullptr, &type, nullptr, &size));
  RegCloseKey(key);
}

TEST_F(RegistryTest, MissingKeyCannotBeOpenedAndHivesAreSeparate) {
  HKEY key = nullptr;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Nothing", 0, KEY_READ, &key));
  EXPECT_EQ(nullptr, key);
  ASSERT_EQ(0, machine.Winctl("reg set 'HKCU\\Software\\A' Name sz hello"));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\A", 0, KEY_READ, &key));
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\A", 0, KEY_READ, &key));
  WCHAR text[16] = {};
  DWORD size = sizeof(text), type = 0;
  ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(key, L"Name", nullptr, &type, reinterpret_cast<BYTE*>(text), &size));
  EXPECT_EQ(REG_SZ, type);
  EXPECT_STREQ(L"hello", text);
  RegCloseKey(key);
}

TEST_F(RegistryTest, WinctlWritesAndReadsEveryType) {
  std::string out;
  struct Case {
    const char* set;
    const char* expected;
  } cases[] = {
      {"sz 'two words'", "sz two words\n"},
      {"dword 65541", "dword 65541\n"},
      {"dword -1", "dword 4294967295\n"},
      {"binary 00ff10", "binary 00ff10\n"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(0, machine.Winctl(std::string("reg set 'HKLM\\SOFTWARE\\QMZ\\Pivalo' LogLevel ") + c.set));
    ASSERT_EQ(0, machine.Winctl("reg get 'HKLM\\SOFTWARE\\QMZ\\Pivalo' LogLevel", &out));
    EXPECT_EQ(c.expected, out) << c.set;
  }
  EXPECT_EQ(0, machine.Winctl("reg delete 'HKLM\\SOFTWARE\\QMZ\\Pivalo' LogLevel"));
  EXPECT_EQ(1, machine.Winctl("reg get 'HKLM\\SOFTWARE\\QMZ\\Pivalo' LogLevel", &out));
  EXPECT_EQ(2, machine.Winctl("reg set 'HKXX\\A' B sz c", &out));
}

}  // namespace
