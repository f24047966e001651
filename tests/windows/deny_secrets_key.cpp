// Makes HKLM\SOFTWARE\QMZ\Pivalo anew as a volatile key, under which no lasting key can be made, so that
// provisioning cannot make its Secrets key (scripts/test-msi: a failed provisioning rolls the installation
// back). A key's access list would do on Windows, but Wine 8 lets an administrator make a key under a key
// that grants only reading. Exit code 0, or 1 with one line on standard error.
#include <cstdio>

#include "Platform/windows_api.h"

int main() {
  LSTATUS status = RegDeleteKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\QMZ\\Pivalo", KEY_WOW64_64KEY, 0);
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
    std::fprintf(stderr, "deny_secrets_key: the earlier key cannot be deleted, error = %ld\n", static_cast<long>(status));
    return 1;
  }
  HKEY key = nullptr;
  DWORD disposition = 0;
  status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\QMZ\\Pivalo", 0, nullptr, REG_OPTION_VOLATILE,
                           KEY_READ | KEY_WOW64_64KEY, nullptr, &key, &disposition);
  if (status != ERROR_SUCCESS || disposition != REG_CREATED_NEW_KEY) {
    std::fprintf(stderr, "deny_secrets_key: the volatile key cannot be made, error = %ld\n", static_cast<long>(status));
    if (key != nullptr) RegCloseKey(key);
    return 1;
  }
  RegCloseKey(key);
  return 0;
}
