#include "PivaloService/Source/key_pass_phrase.h"

#include <vector>

#include <openssl/crypto.h>

#include "Common/logging.h"
#include "Common/tls_provisioning.h"
#include "Platform/crypt_api.h"
#include "Platform/windows_api.h"

namespace qmz {

namespace {

bool ReadProtectedValue(std::vector<BYTE>* blob) {
  HKEY key = nullptr;
  LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSecretsKey, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key);
  if (status != ERROR_SUCCESS) {
    LOG(ERROR) << "qmz::GetKeyPassPhrase() cannot open the service settings, error = " << status;
    return false;
  }
  DWORD type = REG_NONE;
  DWORD size = 0;
  status = RegQueryValueExW(key, kPassPhraseValue, nullptr, &type, nullptr, &size);
  if (status == ERROR_SUCCESS && type == REG_BINARY) {
    blob->resize(size);
    status = RegQueryValueExW(key, kPassPhraseValue, nullptr, &type, blob->data(), &size);
    blob->resize(size);
  }
  RegCloseKey(key);
  if (status != ERROR_SUCCESS || type != REG_BINARY) {
    LOG(ERROR) << "qmz::GetKeyPassPhrase() cannot read the protected key pass phrase, error = " << status
               << ", type = " << type;
    return false;
  }
  return true;
}

}  // namespace

bool GetKeyPassPhrase(std::string* passPhrase) {
  std::vector<BYTE> blob;
  if (!ReadProtectedValue(&blob)) return false;
  DATA_BLOB in{static_cast<DWORD>(blob.size()), blob.data()};
  DATA_BLOB out{0, nullptr};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    LOG(ERROR) << "qmz::GetKeyPassPhrase() cannot unprotect the key pass phrase, error = " << GetLastError();
    return false;
  }
  passPhrase->assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
  OPENSSL_cleanse(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return true;
}

}  // namespace qmz
