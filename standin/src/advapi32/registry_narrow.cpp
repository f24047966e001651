// advapi32: narrow-text registry value reads, over the wide ones.
#include <cstring>
#include <string>
#include <vector>

#include "core/base/text.h"
#include "winstandin/winbase.h"
#include "winstandin/winreg.h"

namespace {

bool IsText(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// Text data of a wide value as narrow (UTF-8) bytes, every terminator kept.
std::vector<BYTE> NarrowText(const std::vector<BYTE>& wide) {
  std::wstring text(reinterpret_cast<const wchar_t*>(wide.data()), wide.size() / sizeof(wchar_t));
  std::string narrow = winstandin::text::ToUtf8(text);
  return std::vector<BYTE>(narrow.begin(), narrow.end());
}

}  // namespace

LSTATUS WINAPI RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                                LPDWORD lpcbData) {
  if (lpData != nullptr && lpcbData == nullptr) return ERROR_INVALID_PARAMETER;
  std::wstring name = lpValueName == nullptr ? std::wstring() : winstandin::text::FromUtf8(lpValueName);
  DWORD type = 0;
  DWORD size = 0;
  LSTATUS status = RegQueryValueExW(hKey, name.c_str(), lpReserved, &type, nullptr, &size);
  if (status != ERROR_SUCCESS) return status;
  std::vector<BYTE> data(size);
  status = RegQueryValueExW(hKey, name.c_str(), lpReserved, &type, data.data(), &size);
  if (status != ERROR_SUCCESS) return status;
  data.resize(size);
  if (IsText(type)) data = NarrowText(data);
  if (lpType != nullptr) *lpType = type;
  if (lpcbData == nullptr) return ERROR_SUCCESS;
  const auto needed = static_cast<DWORD>(data.size());
  if (lpData != nullptr && *lpcbData < needed) {
    *lpcbData = needed;
    return ERROR_MORE_DATA;
  }
  if (lpData != nullptr && needed > 0) std::memcpy(lpData, data.data(), needed);
  *lpcbData = needed;
  return ERROR_SUCCESS;
}
