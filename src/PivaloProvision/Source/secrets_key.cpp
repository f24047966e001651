#include "PivaloProvision/Source/secrets_key.h"

#include "Common/logging.h"
#include "Common/tls_provisioning.h"
#include "PivaloProvision/Source/security_descriptor.h"

namespace qmz {

namespace {

// Full access for LocalSystem and Administrators, on the key and any key below it; nothing inherited.
constexpr const wchar_t* kKeyAccess = L"D:P(A;OICI;KA;;;SY)(A;OICI;KA;;;BA)";
// The key above, which every account may read.
constexpr const wchar_t* kReadableKey = L"SOFTWARE\\QMZ\\Pivalo";

}  // namespace

SecretsKey::~SecretsKey() {
  if (m_key != nullptr) RegCloseKey(m_key);
}

bool SecretsKey::Open() {
  SecurityDescriptor access(kKeyAccess);
  if (!access.IsValid()) return false;
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), access.Get(), FALSE};
  LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSecretsKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                   KEY_QUERY_VALUE | KEY_SET_VALUE | WRITE_DAC | KEY_WOW64_64KEY, &attributes, &m_key,
                                   nullptr);
  if (status != ERROR_SUCCESS) {
    m_key = nullptr;
    LOG(ERROR) << "qmz::SecretsKey::Open() cannot open the key of the pass phrase, error = " << status;
    return false;
  }
  // A key made earlier gets the same list, and so does a new one where the list given at creation was
  // dropped (Wine 8 does that); before any value is written.
  status = RegSetKeySecurity(m_key, DACL_SECURITY_INFORMATION, access.Get());
  if (status != ERROR_SUCCESS) {
    LOG(ERROR) << "qmz::SecretsKey::Open() cannot set the access list of the key, error = " << status;
    return false;
  }
  DWORD size = 0;
  status = RegQueryValueExW(m_key, kPassPhraseValue, nullptr, &m_earlierType, nullptr, &size);
  if (status == ERROR_SUCCESS) {
    m_earlierValue.resize(size);
    status = RegQueryValueExW(m_key, kPassPhraseValue, nullptr, &m_earlierType, m_earlierValue.data(), &size);
    m_earlierValue.resize(size);
  }
  m_hadValue = status == ERROR_SUCCESS;
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
    LOG(ERROR) << "qmz::SecretsKey::Open() cannot read the earlier value, error = " << status;
    return false;
  }
  return true;
}

bool SecretsKey::Store(const DATA_BLOB& value) {
  const LSTATUS status = RegSetValueExW(m_key, kPassPhraseValue, 0, REG_BINARY, value.pbData, value.cbData);
  if (status != ERROR_SUCCESS) {
    LOG(ERROR) << "qmz::SecretsKey::Store() cannot store the protected pass phrase, error = " << status;
    return false;
  }
  return true;
}

void SecretsKey::Restore() {
  if (m_hadValue) {
    RegSetValueExW(m_key, kPassPhraseValue, 0, m_earlierType, m_earlierValue.data(),
                   static_cast<DWORD>(m_earlierValue.size()));
  } else {
    RegDeleteValueW(m_key, kPassPhraseValue);
  }
}

void SecretsKey::RemoveReadableCopy() {
  HKEY parent = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kReadableKey, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, &parent) != ERROR_SUCCESS) return;
  RegDeleteValueW(parent, kPassPhraseValue);
  RegCloseKey(parent);
}

bool SecretsKey::Remove() {
  const LSTATUS status = RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kSecretsKey, KEY_WOW64_64KEY, 0);
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
    LOG(ERROR) << "qmz::SecretsKey::Remove() cannot delete the key of the pass phrase, error = " << status;
    return false;
  }
  return true;
}

}  // namespace qmz
