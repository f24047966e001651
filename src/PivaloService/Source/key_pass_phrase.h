// The pass phrase of the server's private key: a machine-protected (DPAPI) setting of the service.
#pragma once

#include <string>

namespace qmz {

// HKEY_LOCAL_MACHINE\SOFTWARE\QMZ\Pivalo\Secrets\KeyPassPhrase, a REG_BINARY protected with
// CryptProtectData for the local machine, in a key that only LocalSystem and Administrators may open.
// False (with one log line that never holds the secret) when it cannot be read.
bool GetKeyPassPhrase(std::string* passPhrase);

}  // namespace qmz
