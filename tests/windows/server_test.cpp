// The service's TLS WebSocket server on Windows sockets: it greets a client on 127.0.0.1:6262, pushes a
// broadcast to it, and its thread ends on the stop.
#include <gtest/gtest.h>

#include <memory>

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
  WebSocketTestClient second;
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

TEST_F(WindowsServerTest, StopClosesTheConnectionsAndEndsTheThread) {
  WebSocketTestClient client;
  Greet(client);
  PivaloServiceTestAccess::StopWebSocketServer(*m_service);
  EXPECT_TRUE(PivaloServiceTestAccess::WaitForServerThreadExit(*m_service, 3000));
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_FALSE(PivaloServiceTestAccess::HasLoop(*m_service));
}

}  // namespace
