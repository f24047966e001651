#include <cstring>
#include <memory>

#include "advapi32/key_handles.h"
#include "core/accounts/security_descriptor.h"
#include "core/objects/handles.h"
#include "core/registry/registry_access.h"
#include "core/registry/registry_store.h"
#include "winstandin/winbase.h"
#include "winstandin/winreg.h"

namespace reg = winstandin::registry;

namespace {

struct OpenKey : winstandin::handles::KernelObject {
  reg::Hive hive;
  std::wstring path;
  OpenKey(reg::Hive h, std::wstring p) : hive(h), path(std::move(p)) {}
};

bool Resolve(HKEY key, reg::Hive* hive, std::wstring* path) {
  if (key == HKEY_LOCAL_MACHINE) {
    *hive = reg::Hive::LocalMachine;
  } else if (key == HKEY_CURRENT_USER) {
    *hive = reg::Hive::CurrentUser;
  } else if (key == HKEY_USERS) {
    *hive = reg::Hive::Users;
  } else if (key == HKEY_CLASSES_ROOT) {
    *hive = reg::Hive::ClassesRoot;
  } else {
    auto open = winstandin::handles::GetAs<OpenKey>(key);
    if (!open) return false;
    *hive = open->hive;
    *path = open->path;
    return true;
  }
  path->clear();
  return true;
}

std::wstring Join(const std::wstring& base, LPCWSTR sub) {
  if (sub == nullptr || *sub == L'\0') return base;
  return base.empty() ? std::wstring(sub) : base + L"\\" + sub;
}

HKEY NewKeyHandle(reg::Hive hive, std::wstring path) {
  return reinterpret_cast<HKEY>(winstandin::handles::Insert(std::make_shared<OpenKey>(hive, std::move(path))));
}

}  // namespace

bool winstandin::registry::ResolveKeyHandle(HKEY key, Hive* hive, std::wstring* path) {
  return Resolve(key, hive, path);
}

LSTATUS WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM, PHKEY phkResult) {
  if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  reg::Hive hive;
  std::wstring base;
  if (!Resolve(hKey, &hive, &base)) return ERROR_INVALID_HANDLE;
  std::wstring path = Join(base, lpSubKey);
  if (!reg::KeyExists(hive, path)) return ERROR_FILE_NOT_FOUND;
  if (!reg::MayAccess(hive, path)) return ERROR_ACCESS_DENIED;
  *phkResult = NewKeyHandle(hive, path);
  return ERROR_SUCCESS;
}

LSTATUS WINAPI RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR, DWORD, REGSAM,
                               const LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                               LPDWORD lpdwDisposition) {
  if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
  reg::Hive hive;
  std::wstring base;
  if (!Resolve(hKey, &hive, &base)) return ERROR_INVALID_HANDLE;
  std::wstring path = Join(base, lpSubKey);
  // A new key's own access list; an existing key keeps its list.
  std::optional<std::vector<reg::Principal>> list;
  if (lpSecurityAttributes != nullptr && lpSecurityAttributes->lpSecurityDescriptor != nullptr) {
    list = winstandin::security_descriptor::PrincipalsOf(lpSecurityAttributes->lpSecurityDescriptor);
    if (!list) return ERROR_INVALID_PARAMETER;
  }
  if (!reg::MayAccess(hive, path)) return ERROR_ACCESS_DENIED;  // the key, or the key it would be made in
  bool existed = reg::KeyExists(hive, path);
  if (!existed && !reg::CreateKey(hive, path)) return ERROR_CANTWRITE;
  if (!existed && list && !reg::SetAccessList(hive, path, *list)) {
    reg::DeleteKey(hive, path);
    return ERROR_CANTWRITE;
  }
  if (lpdwDisposition != nullptr) *lpdwDisposition = existed ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
  *phkResult = NewKeyHandle(hive, path);
  return ERROR_SUCCESS;
}

LSTATUS WINAPI RegCloseKey(HKEY hKey) {
  if (!winstandin::handles::GetAs<OpenKey>(hKey)) return ERROR_INVALID_HANDLE;
  winstandin::handles::Close(hKey);
  return ERROR_SUCCESS;
}

LSTATUS WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD, LPDWORD lpType, LPBYTE lpData,
                                LPDWORD lpcbData) {
  reg::Hive hive;
  std::wstring path;
  if (!Resolve(hKey, &hive, &path)) return ERROR_INVALID_HANDLE;
  if (!reg::KeyExists(hive, path)) return ERROR_KEY_DELETED;
  auto value = reg::GetValue(hive, path, lpValueName == nullptr ? L"" : lpValueName);
  if (!value) return ERROR_FILE_NOT_FOUND;
  if (lpType != nullptr) *lpType = value->type;
  if (lpData != nullptr && lpcbData == nullptr) return ERROR_INVALID_PARAMETER;
  if (lpcbData == nullptr) return ERROR_SUCCESS;
  auto size = static_cast<DWORD>(value->data.size());
  if (lpData == nullptr) {
    *lpcbData = size;
    return ERROR_SUCCESS;
  }
  if (*lpcbData < size) {
    *lpcbData = size;
    return ERROR_MORE_DATA;
  }
  if (size > 0) std::memcpy(lpData, value->data.data(), size);
  *lpcbData = size;
  return ERROR_SUCCESS;
}

LSTATUS WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData,
                              DWORD cbData) {
  reg::Hive hive;
  std::wstring path;
  if (!Resolve(hKey, &hive, &path)) return ERROR_INVALID_HANDLE;
  reg::Value value;
  value.type = dwType;
  if (lpData != nullptr) value.data.assign(lpData, lpData + cbData);
  if (!reg::KeyExists(hive, path)) return ERROR_KEY_DELETED;
  return reg::SetValue(hive, path, lpValueName == nullptr ? L"" : lpValueName, value) ? ERROR_SUCCESS
                                                                                       : ERROR_CANTWRITE;
}

LSTATUS WINAPI RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
  reg::Hive hive;
  std::wstring path;
  if (!Resolve(hKey, &hive, &path)) return ERROR_INVALID_HANDLE;
  return reg::DeleteValue(hive, path, lpValueName == nullptr ? L"" : lpValueName) ? ERROR_SUCCESS
                                                                                   : ERROR_FILE_NOT_FOUND;
}

LSTATUS WINAPI RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM, DWORD) {
  reg::Hive hive;
  std::wstring base;
  if (!Resolve(hKey, &hive, &base)) return ERROR_INVALID_HANDLE;
  if (lpSubKey == nullptr || *lpSubKey == L'\0') return ERROR_INVALID_PARAMETER;
  std::wstring path = Join(base, lpSubKey);
  if (!reg::KeyExists(hive, path)) return ERROR_FILE_NOT_FOUND;
  if (!reg::MayAccess(hive, path)) return ERROR_ACCESS_DENIED;
  return reg::DeleteKey(hive, path) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

LSTATUS WINAPI RegSetKeySecurity(HKEY hKey, SECURITY_INFORMATION SecurityInformation,
                                 PSECURITY_DESCRIPTOR pSecurityDescriptor) {
  reg::Hive hive;
  std::wstring path;
  if (!winstandin::handles::GetAs<OpenKey>(hKey) || !Resolve(hKey, &hive, &path)) return ERROR_INVALID_HANDLE;
  if (SecurityInformation != DACL_SECURITY_INFORMATION) return ERROR_INVALID_PARAMETER;  // only the DACL is held
  const auto list = winstandin::security_descriptor::PrincipalsOf(pSecurityDescriptor);
  if (!list) return ERROR_INVALID_PARAMETER;
  if (!reg::KeyExists(hive, path)) return ERROR_KEY_DELETED;
  if (!reg::MayAccess(hive, path)) return ERROR_ACCESS_DENIED;
  return reg::SetAccessList(hive, path, *list) ? ERROR_SUCCESS : ERROR_CANTWRITE;
}
