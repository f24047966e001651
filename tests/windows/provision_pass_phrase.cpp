// Stores the server key's pass phrase, read from standard input, as the service reads it:
// protected for the local machine (DPAPI) in HKLM\SOFTWARE\QMZ\Pivalo\Secrets\KeyPassPhrase (REG_BINARY),
// a key whose protected access list admits LocalSystem and Administrators only. scripts/provision-tls runs
// it under Wine. Exit code 0, or 1 with one line on standard error.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "Platform/crypt_api.h"
#include "Platform/process_api.h"
#include "Platform/windows_api.h"

namespace {

constexpr const wchar_t* kKey = L"SOFTWARE\\QMZ\\Pivalo\\Secrets";
constexpr const wchar_t* kAccess = L"D:P(A;OICI;KA;;;SY)(A;OICI;KA;;;BA)";

int Fail(const char* step, DWORD error) {
  std::fprintf(stderr, "provision_pass_phrase: %s failed, error = %lu\n", step, static_cast<unsigned long>(error));
  return 1;
}

}  // namespace

int main() {
  std::string secret((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  if (secret.empty()) return Fail("reading the pass phrase", ERROR_NO_DATA);

  DATA_BLOB in{static_cast<DWORD>(secret.size()), reinterpret_cast<BYTE*>(secret.data())};
  DATA_BLOB out{0, nullptr};
  const BOOL protectedOk =
      CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, &out);
  SecureZeroMemory(secret.data(), secret.size());
  if (!protectedOk) return Fail("CryptProtectData", GetLastError());

  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kAccess, SDDL_REVISION_1, &descriptor, nullptr)) {
    LocalFree(out.pbData);
    return Fail("ConvertStringSecurityDescriptorToSecurityDescriptorW", GetLastError());
  }
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
  HKEY key = nullptr;
  LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_SET_VALUE | WRITE_DAC | KEY_WOW64_64KEY,
                                   &attributes, &key, nullptr);
  if (status == ERROR_SUCCESS) {
    // A key made earlier gets the same access list.
    status = RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, descriptor);
    if (status == ERROR_SUCCESS) status = RegSetValueExW(key, L"KeyPassPhrase", 0, REG_BINARY, out.pbData, out.cbData);
    RegCloseKey(key);
  }
  LocalFree(descriptor);
  LocalFree(out.pbData);
  if (status != ERROR_SUCCESS) return Fail("storing the protected value", static_cast<DWORD>(status));
  // An earlier provisioning kept the value where every account may read it.
  RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\QMZ\\Pivalo", L"KeyPassPhrase");
  return 0;
}
