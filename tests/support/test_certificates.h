// Certificates made at test time with the OpenSSL API: a fresh key and a self-signed certificate each call.
#pragma once

#include <string>

namespace qmz::testing {

struct TestCertificate {
  std::string CertificatePem;
  std::string PrivateKeyPem;  // unencrypted
};

// A new P-256 key and a self-signed certificate for "localhost" and 127.0.0.1, valid for a day.
// Throws std::runtime_error when OpenSSL fails.
TestCertificate MakeTestCertificate(const std::string& commonName = "localhost");

// Writes the text to the file, replacing it; false when it cannot.
bool WriteTextFile(const std::string& path, const std::string& text);

}  // namespace qmz::testing
