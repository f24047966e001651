#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Platform/windows_api.h"
#include "testing/scoped_machine.h"

namespace {

class RegistryNarrowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"SOFTWARE\\Narrow\\Key", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    DWORD number = 0x01020304;
    RegSetValueExW(key, L"Number", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof(number));
    const std::wstring text = L"Grüße";
    RegSetValueExW(key, L"Text", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
  }

  winstandin::testing::ScopedMachine m_machine;
};

TEST_F(RegistryNarrowTest, ReadsValuesByNarrowNameWithNarrowText) {
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"SOFTWARE\\Narrow\\Key", 0, KEY_READ, &key), ERROR_SUCCESS);
  const std::string utf8Text = "Gr\xC3\xBC\xC3\x9F" "e";
  struct Case {
    const char* name;
    DWORD bufferSize;
    LSTATUS status;
    DWORD type;
    std::vector<BYTE> data;  // expected bytes, also the size reported
  } cases[] = {
      {"Number", 4, ERROR_SUCCESS, REG_DWORD, {0x04, 0x03, 0x02, 0x01}},
      {"Number", 8, ERROR_SUCCESS, REG_DWORD, {0x04, 0x03, 0x02, 0x01}},
      {"Number", 3, ERROR_MORE_DATA, REG_DWORD, {0, 0, 0, 0}},
      {"Text", 64, ERROR_SUCCESS, REG_SZ, std::vector<BYTE>(utf8Text.c_str(), utf8Text.c_str() + utf8Text.size() + 1)},
      {"Missing", 4, ERROR_FILE_NOT_FOUND, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " into " + std::to_string(c.bufferSize));
    std::vector<BYTE> buffer(c.bufferSize, 0);
    DWORD type = 0;
    DWORD size = c.bufferSize;
    ASSERT_EQ(RegQueryValueExA(key, c.name, nullptr, &type, buffer.data(), &size), c.status);
    if (c.status == ERROR_FILE_NOT_FOUND) continue;
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(size, c.data.size());
    if (c.status == ERROR_SUCCESS) EXPECT_EQ(std::vector<BYTE>(buffer.begin(), buffer.begin() + size), c.data);
  }
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

}  // namespace
