#include "PivaloProvision/Source/provisioning.h"

#include <string>

#include <openssl/crypto.h>

#include "Common/logging.h"
#include "Common/scope_guards.h"
#include "Common/tls_provisioning.h"
#include "PivaloProvision/Source/file_replacement.h"
#include "PivaloProvision/Source/pass_phrase.h"
#include "PivaloProvision/Source/secrets_key.h"
#include "PivaloProvision/Source/tls_material.h"
#include "Platform/crypt_api.h"

namespace qmz {

namespace {

std::wstring PathIn(const juce::File& folder, const wchar_t* name) {
  return folder.getChildFile(juce::String(name)).getFullPathName().toWideCharPointer();
}

// The pass phrase protected for this machine; the phrase is wiped either way.
bool ProtectForMachine(std::string* passPhrase, DATA_BLOB* blob) {
  DATA_BLOB in{static_cast<DWORD>(passPhrase->size()), reinterpret_cast<BYTE*>(passPhrase->data())};
  const BOOL done =
      CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, blob);
  const DWORD error = GetLastError();
  OPENSSL_cleanse(passPhrase->data(), passPhrase->size());
  if (!done) {
    LOG(ERROR) << "qmz::Provision() CryptProtectData() failed, error = " << error;
    return false;
  }
  return true;
}

}  // namespace

bool Provision(const juce::File& folder) {
  std::string passPhrase;
  TlsMaterial material;
  if (!MakePassPhrase(&passPhrase)) return false;
  if (!MakeTlsMaterial(passPhrase, &material)) {
    OPENSSL_cleanse(passPhrase.data(), passPhrase.size());
    return false;
  }
  DATA_BLOB blob{0, nullptr};
  if (!ProtectForMachine(&passPhrase, &blob)) return false;
  CleanupGuard blobGuard([&blob] { LocalFree(blob.pbData); });

  // The key first: a machine whose key cannot be opened keeps its files untouched.
  SecretsKey key;
  if (!key.Open()) return false;
  FileReplacement files;
  if (!files.Write(PathIn(folder, kServerKeyFileName), material.keyPem, true) ||
      !files.Write(PathIn(folder, kServerCertificateFileName), material.certificatePem, false) || !key.Store(blob)) {
    return false;
  }
  if (!files.Commit()) {
    key.Restore();
    return false;
  }
  SecretsKey::RemoveReadableCopy();
  LOG(INFO) << "qmz::Provision() the key, the certificate and the protected pass phrase are in place in "
            << folder.getFullPathName();
  return true;
}

bool RemoveProvisioning(const juce::File& folder) {
  bool removed = DeleteInstalledFile(PathIn(folder, kServerKeyFileName));
  removed = DeleteInstalledFile(PathIn(folder, kServerCertificateFileName)) && removed;
  removed = SecretsKey::Remove() && removed;
  if (removed) LOG(INFO) << "qmz::RemoveProvisioning() the key, the certificate and the pass phrase are removed";
  return removed;
}

}  // namespace qmz
