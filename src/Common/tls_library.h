// The process-wide start of OpenSSL, which both programs make before any other OpenSSL call.
#pragma once

namespace qmz {

// Starts OpenSSL without a configuration file: neither its built-in one nor one that OPENSSL_CONF names
// is read, so no file can make the library load a provider. False, after one ERROR line, when it fails.
bool InitializeTlsLibrary();

}  // namespace qmz
