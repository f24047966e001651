// The listening socket's claim on Windows: exclusive use of its address, without address reuse, so that
// a socket that asks for reuse cannot bind beside it. (Wine refuses that bind beside a listening socket
// whatever the first socket asked for, where Windows lets it through; so the option itself is read here.)
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>

#include "Platform/listen_address.h"
#include "Platform/windows_api.h"

namespace {

namespace asio = boost::asio;

int SocketOption(asio::ip::tcp::acceptor& acceptor, int option) {
  int value = -1;
  int size = sizeof(value);
  if (getsockopt(acceptor.native_handle(), SOL_SOCKET, option, reinterpret_cast<char*>(&value), &size) != 0) return -1;
  return value;
}

TEST(WindowsListenAddressTest, ClaimsTheAddressExclusivelySoNoOtherSocketBindsBesideIt) {
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    asio::io_context io;
    asio::ip::tcp::acceptor listener(io);
    const asio::ip::tcp::endpoint any(asio::ip::make_address(address), 0);
    listener.open(any.protocol());
    boost::system::error_code error;
    qmz::ClaimListenAddress(listener, error);
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(1, SocketOption(listener, SO_EXCLUSIVEADDRUSE));
    EXPECT_EQ(0, SocketOption(listener, SO_REUSEADDR));
    listener.bind(any);
    listener.listen();

    asio::ip::tcp::acceptor other(io);
    other.open(any.protocol());
    other.set_option(asio::socket_base::reuse_address(true));
    other.bind(listener.local_endpoint(), error);
    EXPECT_EQ(asio::error::access_denied, error) << error.message();
  }
}

}  // namespace
