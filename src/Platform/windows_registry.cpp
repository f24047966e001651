#include "Platform/windows_registry.h"

#if defined(_WIN32)

namespace qmz {

juce::String GetRegistryValue(const juce::String& regValuePath, const juce::String& defaultValue) {
  return juce::WindowsRegistry::getValue(regValuePath, defaultValue, juce::WindowsRegistry::WoW64_64bit);
}

}  // namespace qmz

#else

#include <cstring>
#include <vector>

#include "Platform/windows_api.h"

namespace qmz {

namespace {

HKEY RootKey(const juce::String& name) {
  if (name == "HKEY_LOCAL_MACHINE" || name == "HKLM") return HKEY_LOCAL_MACHINE;
  if (name == "HKEY_CURRENT_USER" || name == "HKCU") return HKEY_CURRENT_USER;
  if (name == "HKEY_USERS") return HKEY_USERS;
  if (name == "HKEY_CLASSES_ROOT" || name == "HKCR") return HKEY_CLASSES_ROOT;
  return nullptr;
}

}  // namespace

juce::String GetRegistryValue(const juce::String& regValuePath, const juce::String& defaultValue) {
  HKEY root = RootKey(regValuePath.upToFirstOccurrenceOf("\\", false, false));
  juce::String keyPath = regValuePath.fromFirstOccurrenceOf("\\", false, false).upToLastOccurrenceOf("\\", false, false);
  juce::String valueName = regValuePath.fromLastOccurrenceOf("\\", false, false);
  if (root == nullptr) return defaultValue;

  HKEY key = nullptr;
  if (RegOpenKeyExW(root, keyPath.toWideCharPointer(), 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) {
    return defaultValue;
  }
  DWORD type = REG_NONE;
  DWORD size = 0;
  juce::String result = defaultValue;
  if (RegQueryValueExW(key, valueName.toWideCharPointer(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
    // Whole characters, so a size that is no multiple of the character size is read within the buffer.
    std::vector<WCHAR> data(size / sizeof(WCHAR) + 1, 0);
    DWORD read = static_cast<DWORD>(data.size() * sizeof(WCHAR));
    if (RegQueryValueExW(key, valueName.toWideCharPointer(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()),
                         &read) == ERROR_SUCCESS) {
      if (type == REG_SZ) {
        // The text ends at its first terminator or after its last whole character.
        result = juce::String(data.data(), read / sizeof(WCHAR));
      } else if (type == REG_DWORD && read >= sizeof(DWORD)) {
        DWORD value = 0;
        std::memcpy(&value, data.data(), sizeof(value));
        result = juce::String(static_cast<int>(value));
      }
    }
  }
  RegCloseKey(key);
  return result;
}

}  // namespace qmz

#endif
