// The server's TLS material: a fresh EC P-256 key, encrypted, and a self-signed certificate for it.
#pragma once

#include <string>

namespace qmz {

struct TlsMaterial {
  std::string keyPem;          // PKCS #8, encrypted with AES-256-CBC under the pass phrase (PBKDF2)
  std::string certificatePem;  // CN localhost, SAN IP:127.0.0.1, IP:::1 and DNS:localhost, server authentication only
};

// False, with one log line, when OpenSSL fails.
bool MakeTlsMaterial(const std::string& passPhrase, TlsMaterial* material);

}  // namespace qmz
