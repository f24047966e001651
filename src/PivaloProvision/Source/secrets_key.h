// The registry key of the protected pass phrase (Common/tls_provisioning.h), opened for a change that can be
// taken back.
#pragma once

#include <vector>

#include "Platform/crypt_api.h"
#include "Platform/windows_api.h"

namespace qmz {

class SecretsKey {
 public:
  SecretsKey() = default;
  ~SecretsKey();
  SecretsKey(const SecretsKey&) = delete;
  SecretsKey& operator=(const SecretsKey&) = delete;

  // Creates the key, or opens the existing one, with its protected access list, and keeps its earlier value.
  // False, with one log line, when it cannot be opened.
  bool Open();
  // Stores the protected value; false, with one log line, when it cannot.
  bool Store(const DATA_BLOB& value);
  // Puts back the value that the key held when it was opened (none: removes the value).
  void Restore();

  // Deletes the key with its value; a key that does not exist is no failure.
  static bool Remove();
  // Deletes a value of the pass phrase that an earlier provisioning left where every account may read it.
  static void RemoveReadableCopy();

 private:
  HKEY m_key = nullptr;
  bool m_hadValue = false;
  DWORD m_earlierType = REG_NONE;
  std::vector<BYTE> m_earlierValue;
};

}  // namespace qmz
