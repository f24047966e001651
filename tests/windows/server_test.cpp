// The service's TLS WebSocket server on Windows sockets: it greets a client on either loopback address at
// port 6262, pushes a broadcast to each, holds the port so that no other socket binds beside it, and its
// thread ends on the stop.
#include <gtest/gtest.h>

#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "Common/channel_message.h"
#include "PivaloService/Source/PivaloService.h"
#include "program_test_support.h"
#include "support/server_test_support.h"
#include "support/websocket_test_client.h"

namespace {

using qmz::ChannelCommand;
using qmz::ChannelMessage;
using qmz::PivaloServiceTestAccess;
using qmz::testing::WebSocketTestClient;

// The server reads its key and certificate beside the running program: the installation's provisioned
// files (scripts/test-windows), with the pass phrase in the registry.
class WindowsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"server_key.pem", "server_crt.pem"}) {
      ASSERT_TRUE(qmz::testing::InstallFolder().getChildFile(name).copyFileTo(
          qmz::testing::TestsFolder().getChildFile(name)))
          << name;
    }
    m_service = std::make_unique<qmz::PivaloService>();
    PivaloServiceTestAccess::StartWebSocketServer(*m_service);
  }
  void TearDown() override {
    PivaloServiceTestAccess::StopWebSocketServer(*m_service);
    EXPECT_TRUE(PivaloServiceTestAccess::WaitForServerThreadExit(*m_service, 3000));
    m_service.reset();
  }

  void Greet(WebSocketTestClient& client) {
    qmz::testing::Greet(client, qmz::testing::InstallFolder().getChildFile("server_crt.pem"));
  }

  std::unique_ptr<qmz::PivaloService> m_service;
};

TEST_F(WindowsServerTest, GreetsEveryClientAndPushesEachBroadcastToAll) {
  WebSocketTestClient first;
  WebSocketTestClient second("::1");  // Windows resolves "localhost" to ::1 first
  Greet(first);
  Greet(second);
  const struct {
    void (*raise)(qmz::PivaloService&);
    ChannelCommand command;
    const char* data;
  } cases[] = {
      {[](qmz::PivaloService& s) { s.OnFanStatusChanged(true); }, ChannelCommand::FanChanged, "1"},
      {[](qmz::PivaloService& s) { s.OnCameraStatusChanged(false); }, ChannelCommand::CameraChanged, "0"},
  };
  for (const auto& c : cases) {
    c.raise(*m_service);
    for (WebSocketTestClient* client : {&first, &second}) {
      auto frame = client->NextFrame();
      ASSERT_TRUE(frame) << static_cast<int>(c.command);
      EXPECT_TRUE(frame->Text);
      EXPECT_EQ(ChannelMessage(c.command, c.data).ToJson().toStdString(), frame->Payload);
    }
  }
}

// A socket that asks for address reuse may bind beside one that did not on Windows, and then takes
// connections meant for it; the server holds both loopback addresses, so no such bind succeeds. (Wine
// refuses this bind beside any listening socket; the exclusive claim itself is read in the unit tests.)
TEST_F(WindowsServerTest, NoOtherSocketBindsBesideIt) {
  WebSocketTestClient client;
  Greet(client);  // the server listens
  for (const char* address : {"127.0.0.1", "::1"}) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor other(io);
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address(address), kPort);
    other.open(endpoint.protocol());
    other.set_option(boost::asio::socket_base::reuse_address(true));
    boost::system::error_code error;
    other.bind(endpoint, error);
    EXPECT_TRUE(error == boost::asio::error::access_denied || error == boost::asio::error::address_in_use)
        << address << ": " << error.message();
  }
}

TEST_F(WindowsServerTest, StopClosesTheConnectionsAndEndsTheThread) {
  WebSocketTestClient client;
  Greet(client);
  PivaloServiceTestAccess::StopWebSocketServer(*m_service);
  EXPECT_TRUE(PivaloServiceTestAccess::WaitForServerThreadExit(*m_service, 3000));
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_FALSE(PivaloServiceTestAccess::HasLoop(*m_service));
}

}  // namespace
