#include "Platform/listen_address.h"

#include <boost/asio/socket_base.hpp>

#include "Platform/windows_api.h"

namespace qmz {

void ClaimListenAddress(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& error) {
#if defined(_WIN32)
  using ExclusiveAddressUse = boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  acceptor.set_option(ExclusiveAddressUse(true), error);
#else
  acceptor.set_option(boost::asio::socket_base::reuse_address(true), error);
#endif
}

}  // namespace qmz
