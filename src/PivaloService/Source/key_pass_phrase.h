// The pass phrase of the server's private key: a machine-protected (DPAPI) setting of the service.
#pragma once

#include <string>

namespace qmz {

// The pass phrase of Common/tls_provisioning.h, unprotected. False (with one log line that never holds the
// secret) when it cannot be read.
bool GetKeyPassPhrase(std::string* passPhrase);

}  // namespace qmz
