// How a listening socket claims its address, set between its open and its bind. On Windows the address
// is claimed exclusively (SO_EXCLUSIVEADDRUSE): with address reuse any program could bind the same
// address and port beside it, with no privilege, and take its connections. Elsewhere address reuse is
// on: a second listener on the address is refused there anyway, and the port can be bound again while
// connections of an earlier listener still wait on it.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace qmz {

void ClaimListenAddress(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& error);

}  // namespace qmz
