#include "PivaloAgent/Source/WebSocket/certificate_pin.h"

#include <memory>
#include <utility>

#include <boost/asio/ssl/verify_context.hpp>
#include <boost/asio/ssl/verify_mode.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace qmz {

namespace {

CertificateDer DerOf(X509* certificate) {
  const int length = i2d_X509(certificate, nullptr);
  if (length <= 0) return {};
  CertificateDer der(static_cast<size_t>(length));
  unsigned char* out = der.data();
  if (i2d_X509(certificate, &out) != length) return {};
  return der;
}

}  // namespace

CertificateDer ReadCertificateDer(const juce::File& file) {
  juce::MemoryBlock pem;
  if (!file.loadFileAsData(pem) || pem.getSize() == 0) return {};
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.getData(), static_cast<int>(pem.getSize())),
                                                &BIO_free);
  if (!bio) return {};
  std::unique_ptr<X509, decltype(&X509_free)> certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                          &X509_free);
  ERR_clear_error();  // a failed parse leaves its reason on this thread's queue, where TLS would find it
  if (!certificate) return {};
  return DerOf(certificate.get());
}

void PinCertificate(boost::beast::ssl_stream<boost::beast::tcp_stream>& stream, CertificateDer pinned,
                    bool* rejected) {
  // Only the leaf matters: the chain above it is not consulted.
  stream.set_verify_mode(boost::asio::ssl::verify_peer);
  stream.set_verify_callback([pinned = std::move(pinned), rejected](bool, boost::asio::ssl::verify_context& context) {
    X509_STORE_CTX* store = context.native_handle();
    if (X509_STORE_CTX_get_error_depth(store) != 0) return true;
    X509* presented = X509_STORE_CTX_get_current_cert(store);
    const bool accepted = presented != nullptr && DerOf(presented) == pinned;
    if (!accepted) *rejected = true;
    return accepted;
  });
}

}  // namespace qmz
