#include "PivaloProvision/Source/tls_material.h"

#include <memory>

// Before OpenSSL's headers: on Windows they take back the SDK's X509_NAME and X509_EXTENSIONS macros
// (wincrypt.h, which the logging library's windows.h brings) only when those are already defined.
#include "Common/logging.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace qmz {

namespace {

constexpr long kValidDays = 825;  // the longest a TLS server certificate is commonly accepted for
constexpr int kSerialBits = 159;  // a positive serial of at most 20 bytes

// The certificate's extensions, in the order they are written.
constexpr struct {
  int nid;
  const char* value;
} kExtensions[] = {
    {NID_basic_constraints, "critical,CA:FALSE"},
    {NID_key_usage, "critical,digitalSignature"},
    {NID_ext_key_usage, "serverAuth"},
    {NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost"},
    {NID_subject_key_identifier, "hash"},
};

template <typename T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, std::integral_constant<decltype(Free), Free>>;

bool Fail(const char* step) {
  LOG(ERROR) << "qmz::MakeTlsMaterial() " << step << " failed: " << ERR_error_string(ERR_get_error(), nullptr);
  return false;
}

bool ToText(BIO* bio, std::string* text) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  if (size <= 0) return false;
  text->assign(data, static_cast<size_t>(size));
  return true;
}

bool SetSerial(X509* certificate) {
  Owned<BIGNUM, BN_free> number(BN_new());
  return number && BN_rand(number.get(), kSerialBits, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
         BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(certificate)) != nullptr;
}

bool SetFields(X509* certificate, EVP_PKEY* key) {
  X509_NAME* name = X509_get_subject_name(certificate);
  if (X509_set_version(certificate, X509_VERSION_3) != 1 || !SetSerial(certificate) ||
      X509_gmtime_adj(X509_getm_notBefore(certificate), 0) == nullptr ||
      X509_time_adj_ex(X509_getm_notAfter(certificate), kValidDays, 0, nullptr) == nullptr ||
      X509_set_pubkey(certificate, key) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(certificate, name) != 1) {
    return false;
  }
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  for (const auto& extension : kExtensions) {
    Owned<X509_EXTENSION, X509_EXTENSION_free> made(X509V3_EXT_conf_nid(nullptr, &context, extension.nid, extension.value));
    if (!made || X509_add_ext(certificate, made.get(), -1) != 1) return false;
  }
  return true;
}

}  // namespace

bool MakeTlsMaterial(const std::string& passPhrase, TlsMaterial* material) {
  Owned<EVP_PKEY, EVP_PKEY_free> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return Fail("making the EC P-256 key");

  Owned<BIO, BIO_free_all> keyText(BIO_new(BIO_s_mem()));
  if (!keyText ||
      PEM_write_bio_PKCS8PrivateKey(keyText.get(), key.get(), EVP_aes_256_cbc(), passPhrase.data(),
                                    static_cast<int>(passPhrase.size()), nullptr, nullptr) != 1 ||
      !ToText(keyText.get(), &material->keyPem)) {
    return Fail("encrypting the key");
  }

  Owned<X509, X509_free> certificate(X509_new());
  if (!certificate || !SetFields(certificate.get(), key.get())) return Fail("making the certificate");
  if (X509_sign(certificate.get(), key.get(), EVP_sha256()) == 0) return Fail("signing the certificate");
  Owned<BIO, BIO_free_all> certificateText(BIO_new(BIO_s_mem()));
  if (!certificateText || PEM_write_bio_X509(certificateText.get(), certificate.get()) != 1 ||
      !ToText(certificateText.get(), &material->certificatePem)) {
    return Fail("writing the certificate");
  }
  return true;
}

}  // namespace qmz
