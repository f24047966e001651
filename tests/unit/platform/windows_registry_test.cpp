#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/windows_api.h"
#include "Platform/windows_registry.h"
#include "testing/scoped_machine.h"

namespace {

constexpr const wchar_t* kKey = L"SOFTWARE\\QMZ\\RegistryValueTest";
const juce::String kValuePath = "HKEY_LOCAL_MACHINE\\SOFTWARE\\QMZ\\RegistryValueTest\\Value";

// The bytes of wide text as the registry holds them, without a terminator.
std::vector<BYTE> WideBytes(const std::wstring& text) {
  const auto* bytes = reinterpret_cast<const BYTE*>(text.data());
  return std::vector<BYTE>(bytes, bytes + text.size() * sizeof(wchar_t));
}

std::vector<BYTE> Joined(std::vector<BYTE> first, const std::vector<BYTE>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

TEST(GetRegistryValueTest, ReadsTextAndNumbersWithinTheValueBytes) {
  winstandin::testing::ScopedMachine machine;
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS,
            RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
  const std::vector<BYTE> b{'B'};
  struct Case {
    const char* name;
    DWORD type;
    std::vector<BYTE> data;
    const char* expected;
  } cases[] = {
      {"text with terminator", REG_SZ, WideBytes(std::wstring(L"AB") + L'\0'), "AB"},
      {"text without terminator", REG_SZ, WideBytes(L"AB"), "AB"},
      {"terminator inside", REG_SZ, WideBytes(std::wstring(L"A") + L'\0' + L"B"), "A"},
      // A size that is no multiple of the character size: the last, partial character is not read.
      {"one byte more", REG_SZ, Joined(WideBytes(L"A"), b), "A"},
      {"two bytes more", REG_SZ, Joined(WideBytes(L"A"), {'B', 'B'}), "A"},
      {"three bytes more", REG_SZ, Joined(WideBytes(L"A"), {'B', 'B', 'B'}), "A"},
      {"less than a character", REG_SZ, {'B', 'B', 'B'}, ""},
      {"empty text", REG_SZ, {}, ""},
      {"number", REG_DWORD, {0xFF, 0xFF, 0xFF, 0xFF}, "-1"},
      {"number too short", REG_DWORD, {7, 0}, "default"},
      {"other type", REG_BINARY, {'1', 0, 0, 0}, "default"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(ERROR_SUCCESS,
              RegSetValueExW(key, L"Value", 0, c.type, c.data.data(), static_cast<DWORD>(c.data.size())))
        << c.name;
    EXPECT_EQ(juce::String(c.expected), qmz::GetRegistryValue(kValuePath, "default")) << c.name;
  }
  ASSERT_EQ(ERROR_SUCCESS, RegDeleteValueW(key, L"Value"));
  EXPECT_EQ(juce::String("default"), qmz::GetRegistryValue(kValuePath, "default"));
  RegCloseKey(key);
}

}  // namespace
