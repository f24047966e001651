// Firmware events into the service object: the microphone key on the stand-in's capture device, and
// events raised on the stand-in firmware by winctl, each reaching a greeted client as one text frame.
#include <gtest/gtest.h>

#include "Common/channel_message.h"
#include "Platform/com_api.h"
#include "support/server_test_support.h"
#include "support/websocket_test_client.h"
#include "testing/scoped_machine.h"

namespace {

using qmz::ChannelCommand;
using qmz::ChannelMessage;
using qmz::PivaloService;
using qmz::PivaloServiceTestAccess;
using qmz::testing::CapturedLog;
using qmz::testing::WebSocketTestClient;

constexpr uint16_t kPort = 6262;

class ServiceEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    CapturedLog::Install();
    ASSERT_TRUE(qmz::testing::ProvisionTls(qmz::testing::ExecutableFolder()));
    m_service = std::make_unique<PivaloService>();
  }

  void TearDown() override {
    qmz::testing::EndService(m_service);
    CoUninitialize();
  }

  void StartAndGreet(WebSocketTestClient& client) {
    PivaloServiceTestAccess::StartWebSocketServer(*m_service);
    ASSERT_TRUE(CapturedLog::WaitFor("Listening on port: 6262")) << CapturedLog::Text();
    ASSERT_TRUE(client.Connect(kPort, (qmz::testing::ExecutableFolder() / "server_crt.pem").string()));
    ASSERT_TRUE(client.SendText(ChannelMessage(ChannelCommand::Hello, "x").ToJson().toStdString()));
    auto reply = client.NextFrame();
    ASSERT_TRUE(reply);
    ASSERT_EQ(int(ChannelCommand::HelloReply), ChannelMessage::FromJson(reply->Payload).Command);
  }

  static void ExpectMessage(WebSocketTestClient& client, ChannelCommand command, const char* data) {
    auto frame = client.NextFrame();
    ASSERT_TRUE(frame) << "no frame for command " << static_cast<int>(command) << "; the log:\n"
                       << CapturedLog::Text();
    EXPECT_EQ(ChannelMessage(command, data).ToJson().toStdString(), frame->Payload);
  }

  std::string Winctl(const std::string& words) {
    std::string output;
    EXPECT_EQ(0, machine.Winctl(words, &output)) << words << ": " << output;
    return output;
  }

  winstandin::testing::ScopedMachine machine;
  std::unique_ptr<PivaloService> m_service;
};

TEST_F(ServiceEventsTest, MicrophoneKeyTogglesTheDeviceAndBroadcastsItsNewState) {
  WebSocketTestClient client;
  StartAndGreet(client);
  ASSERT_EQ("capture: present unmuted\n", Winctl("audio status"));
  struct Step {
    const char* data;
    const char* status;
  } steps[] = {{"1", "capture: present muted\n"}, {"0", "capture: present unmuted\n"}, {"1", "capture: present muted\n"}};
  for (const auto& step : steps) {
    m_service->OnMicrophoneKeyPressed();
    ExpectMessage(client, ChannelCommand::MicrophoneChanged, step.data);
    EXPECT_EQ(step.status, Winctl("audio status"));
  }
}

TEST_F(ServiceEventsTest, MicrophoneKeyWithoutADeviceBroadcastsNothing) {
  WebSocketTestClient client;
  StartAndGreet(client);
  Winctl("audio remove");
  m_service->OnMicrophoneKeyPressed();
  EXPECT_EQ(1u, CapturedLog::Count("qmz::ToggleMicrophoneMute() cannot create IMMDevice, hr = "));
  // Had the key been broadcast, its frame would come before this one.
  m_service->OnFnLockChanged(true);
  ExpectMessage(client, ChannelCommand::FnLockChanged, "1");
  EXPECT_EQ("capture: none\n", Winctl("audio status"));
}

TEST_F(ServiceEventsTest, MicrophoneKeyWithoutAServerStillToggles) {
  ASSERT_FALSE(PivaloServiceTestAccess::HasLoop(*m_service));
  m_service->OnMicrophoneKeyPressed();
  EXPECT_EQ("capture: present muted\n", Winctl("audio status"));
}

TEST_F(ServiceEventsTest, FirmwareEventsRaisedByWinctlReachTheAgentsInOrder) {
  PivaloServiceTestAccess::SetWmiEvent(*m_service, std::make_unique<qmz::VeltraWMIEvent>());
  PivaloServiceTestAccess::WmiEvent(*m_service)->AddListener(m_service.get());
  ASSERT_TRUE(PivaloServiceTestAccess::WmiEvent(*m_service)->Start());
  WebSocketTestClient client;
  StartAndGreet(client);
  struct Case {
    const char* form;
    ChannelCommand command;
    const char* data;
  } cases[] = {
      {"fan max", ChannelCommand::FanChanged, "1"},
      {"fan normal", ChannelCommand::FanChanged, "0"},
      {"touchpad locked", ChannelCommand::TouchpadChanged, "1"},
      {"fnlock on", ChannelCommand::FnLockChanged, "1"},
      {"mic", ChannelCommand::MicrophoneChanged, "1"},
      {"mode game", ChannelCommand::UsageModeChanged, "1"},
      {"mode normal", ChannelCommand::UsageModeChanged, "2"},
      {"camera off", ChannelCommand::CameraChanged, "0"},
  };
  // Each raise returns once the subscriber has handled the event, so the order is the raising order.
  for (const auto& c : cases) {
    EXPECT_EQ("delivered to 1 of 1 subscribers\n", Winctl("firmware raise " + std::string(c.form)));
  }
  for (const auto& c : cases) ExpectMessage(client, c.command, c.data);
  EXPECT_EQ("capture: present muted\n", Winctl("audio status"));
}

TEST_F(ServiceEventsTest, DestroyingTheServiceStopsItsStartedWatcher) {
  PivaloServiceTestAccess::SetWmiEvent(*m_service, std::make_unique<qmz::VeltraWMIEvent>());
  PivaloServiceTestAccess::WmiEvent(*m_service)->AddListener(m_service.get());
  ASSERT_TRUE(PivaloServiceTestAccess::WmiEvent(*m_service)->Start());
  EXPECT_EQ("delivered to 1 of 1 subscribers\n", Winctl("firmware raise camera on"));  // dropped: no server
  m_service.reset();
  EXPECT_EQ("delivered to 0 of 0 subscribers\n", Winctl("firmware raise camera on"));
}

}  // namespace
