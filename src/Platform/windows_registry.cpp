#include "Platform/windows_registry.h"

#if defined(_WIN32)

namespace qmz {

juce::String GetRegistryValue(const juce::String& regValuePath, const juce::String& defaultValue) {
  return juce::WindowsRegistry::getValue(regValuePath, defaultValue, juce::WindowsRegistry::WoW64_64bit);
}

}  // namespace qmz

#else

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
    std::vector<BYTE> data(size + sizeof(WCHAR), 0);  // room for a terminator the value may lack
    if (RegQueryValueExW(key, valueName.toWideCharPointer(), nullptr, &type, data.data(), &size) == ERROR_SUCCESS) {
      if (type == REG_SZ) {
        result = juce::String(reinterpret_cast<const WCHAR*>(data.data()));
      } else if (type == REG_DWORD && size >= sizeof(DWORD)) {
        result = juce::String(static_cast<int>(*reinterpret_cast<const DWORD*>(data.data())));
      }
    }
  }
  RegCloseKey(key);
  return result;
}

}  // namespace qmz

#endif
