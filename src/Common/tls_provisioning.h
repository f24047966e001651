// What the provisioning program makes and the service reads: the TLS files beside the service and the
// private key's pass phrase, a REG_BINARY protected with CryptProtectData for the local machine in
// HKEY_LOCAL_MACHINE\SOFTWARE\QMZ\Pivalo\Secrets, a key that only LocalSystem and Administrators may open.
#pragma once

namespace qmz {

constexpr const wchar_t* kServerKeyFileName = L"server_key.pem";
constexpr const wchar_t* kServerCertificateFileName = L"server_crt.pem";
constexpr const wchar_t* kSecretsKey = L"SOFTWARE\\QMZ\\Pivalo\\Secrets";
constexpr const wchar_t* kPassPhraseValue = L"KeyPassPhrase";

}  // namespace qmz
