// The client's certificate pinning: the endpoint is accepted only when the leaf certificate it presents is,
// byte for byte, the installation's certificate.
#pragma once

#include <vector>

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <juce_core/juce_core.h>

namespace qmz {

using CertificateDer = std::vector<unsigned char>;

// The DER bytes of the first certificate of a PEM file; empty when the file cannot be read as one.
CertificateDer ReadCertificateDer(const juce::File& file);

// Makes the stream's handshake accept only a leaf equal to `pinned`; sets *rejected when another was
// presented. The flag must outlive the handshake.
void PinCertificate(boost::beast::ssl_stream<boost::beast::tcp_stream>& stream, CertificateDer pinned,
                    bool* rejected);

}  // namespace qmz
