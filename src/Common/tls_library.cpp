#include "Common/tls_library.h"

#include <openssl/ssl.h>

#include "Common/logging.h"

namespace qmz {

bool InitializeTlsLibrary() {
  // The first start decides: later implicit starts of the library find its configuration step done.
  if (OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1) return true;
  LOG(ERROR) << "qmz::InitializeTlsLibrary() OPENSSL_init_ssl() failed";
  return false;
}

}  // namespace qmz
