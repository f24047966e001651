// Makes HKLM\SOFTWARE\QMZ\Pivalo a key under which no account may create a key, so that provisioning
// cannot make its Secrets key (scripts/test-msi: a failed provisioning rolls the installation back).
// Exit code 0, or 1 with one line on standard error.
#include <cstdio>

#include "Platform/process_api.h"
#include "Platform/windows_api.h"

int main() {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;KR;;;WD)", SDDL_REVISION_1, &descriptor, nullptr)) {
    std::fprintf(stderr, "deny_secrets_key: the access list failed, error = %lu\n", GetLastError());
    return 1;
  }
  HKEY key = nullptr;
  LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\QMZ\\Pivalo", 0, nullptr, 0,
                                   WRITE_DAC | KEY_WOW64_64KEY, nullptr, &key, nullptr);
  if (status == ERROR_SUCCESS) {
    status = RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, descriptor);
    RegCloseKey(key);
  }
  LocalFree(descriptor);
  if (status != ERROR_SUCCESS) {
    std::fprintf(stderr, "deny_secrets_key: the key's access list failed, error = %ld\n", static_cast<long>(status));
    return 1;
  }
  return 0;
}
