// The service object's server on port 6262, over real TLS on loopback: greeting, broadcasts of the
// listener operations, limits, stop, and the failures that leave the service without a server.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

#include "Common/channel_message.h"
#include "Common/logging.h"
#include "PivaloService/Source/key_pass_phrase.h"
#include "support/server_test_support.h"
#include "support/small_stack_thread.h"
#include "support/websocket_test_client.h"
#include "testing/scoped_machine.h"
#include "testing/scoped_token.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using qmz::ChannelCommand;
using qmz::ChannelMessage;
using qmz::PivaloService;
using qmz::PivaloServiceTestAccess;
using qmz::UsageMode;
using qmz::testing::CapturedLog;
using qmz::testing::WebSocketTestClient;
using namespace std::chrono_literals;

constexpr uint16_t kPort = 6262;
const char* const kListening = "Listening on port: 6262";
const char* const kListenFailed = "Failed to listen on WebSocket port: 6262";
const char* const kThreadExit = "WebSocket server thread exit.";
const char* const kReady = "qmz::PivaloService::OnWebSocketMessage() PivaloAgent.exe ready!";

std::string CloseLine(int code, const std::string& reason) {
  return "Received. close\n  code   : " + std::to_string(code) + "\n  message: " + reason;
}

std::string HelloText(const juce::String& data = juce::Uuid().toDashedString()) {
  return ChannelMessage(ChannelCommand::Hello, data).ToJson().toStdString();
}

// A literal with the NUL bytes it holds.
template <size_t N>
std::string Bytes(const char (&text)[N]) {
  return std::string(text, N - 1);
}

bool IsDashedVersion4Uuid(const juce::String& text) {
  static const std::regex pattern("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(text.toStdString(), pattern);
}

class PivaloServiceServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CapturedLog::Install();
    el::Loggers::setVerboseLevel(9);  // every trace is written, so the pass phrase check sees them too
    ASSERT_TRUE(qmz::testing::ProvisionTls(qmz::testing::ExecutableFolder()));
    m_passPhrase = qmz::testing::ProvisionedPassPhrase();
    ASSERT_EQ(15u, m_passPhrase.size());
    m_service = std::make_unique<PivaloService>();
  }

  void TearDown() override {
    qmz::testing::EndService(m_service);
    for (const auto& message : CapturedLog::Messages()) {
      EXPECT_EQ(std::string::npos, message.find(m_passPhrase)) << message;
    }
    el::Loggers::setVerboseLevel(0);
  }

  std::string Certificate() const { return (qmz::testing::ExecutableFolder() / "server_crt.pem").string(); }

  void StartServer() {
    PivaloServiceTestAccess::StartWebSocketServer(*m_service);
    ASSERT_TRUE(CapturedLog::WaitFor(kListening)) << "the server did not listen:\n" << CapturedLog::Text();
  }

  // Stops the server and waits for its thread to end.
  void StopServer() {
    PivaloServiceTestAccess::StopWebSocketServer(*m_service);
    ASSERT_TRUE(PivaloServiceTestAccess::WaitForServerThreadExit(*m_service, 3000));
  }

  // Connects, greets, and checks the reply; the client is then subscribed.
  void Greet(WebSocketTestClient& client) {
    ASSERT_TRUE(client.Connect(kPort, Certificate()));
    ASSERT_TRUE(client.SendText(HelloText()));
    ExpectHelloReply(client);
  }

  static juce::String ExpectHelloReply(WebSocketTestClient& client) {
    auto frame = client.NextFrame();
    EXPECT_TRUE(frame) << "no reply";
    if (!frame) return {};
    EXPECT_TRUE(frame->Text);
    const ChannelMessage reply = ChannelMessage::FromJson(juce::String::fromUTF8(frame->Payload.c_str()));
    EXPECT_EQ(static_cast<int>(ChannelCommand::HelloReply), reply.Command) << frame->Payload;
    EXPECT_TRUE(IsDashedVersion4Uuid(reply.Data)) << reply.Data;
    EXPECT_EQ(ChannelMessage(ChannelCommand::HelloReply, reply.Data).ToJson().toStdString(), frame->Payload);
    return reply.Data;
  }

  static void ExpectMessage(WebSocketTestClient& client, ChannelCommand command, const char* data) {
    auto frame = client.NextFrame();
    ASSERT_TRUE(frame) << "no frame for command " << static_cast<int>(command);
    EXPECT_TRUE(frame->Text);
    EXPECT_EQ(ChannelMessage(command, data).ToJson().toStdString(), frame->Payload);
  }

  winstandin::testing::ScopedMachine machine;
  std::unique_ptr<PivaloService> m_service;
  std::string m_passPhrase;
};

TEST_F(PivaloServiceServerTest, HelloIsAnsweredWithANewUuid) {
  StartServer();
  WebSocketTestClient client;
  ASSERT_TRUE(client.Connect(kPort, Certificate()));
  ASSERT_TRUE(client.SendText(HelloText()));
  const juce::String first = ExpectHelloReply(client);
  EXPECT_TRUE(CapturedLog::WaitFor(kReady));
  EXPECT_EQ(1u, CapturedLog::CountExact("Received. open"));
  EXPECT_EQ(1u, CapturedLog::CountExact(kListening));

  // A second Hello on the same connection: a second reply with another UUID, and broadcasts still once.
  ASSERT_TRUE(client.SendText(HelloText()));
  const juce::String second = ExpectHelloReply(client);
  EXPECT_NE(first, second);
  m_service->OnFanStatusChanged(true);
  m_service->OnFanStatusChanged(false);
  ExpectMessage(client, ChannelCommand::FanChanged, "1");
  ExpectMessage(client, ChannelCommand::FanChanged, "0");
  EXPECT_EQ(2u, CapturedLog::CountExact(kReady));
}

TEST_F(PivaloServiceServerTest, EveryFormOfHelloIsAnswered) {
  StartServer();
  const std::string padded = "{\"Command\": 0, \"Data\": \"x\"}";
  const std::string cases[] = {
      HelloText(),
      HelloText(""),
      HelloText(juce::String::fromUTF8("\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80")),  // multi-byte UTF-8
      "{\"Command\": 0, \"Data\": 5}",
      "{\"Command\": \"0\", \"Data\": \"\"}",
      "{\"Command\": 256, \"Data\": \"\"}",  // the low 8 bits are 0
      "{\"Extra\": true, \"Command\": 0, \"Data\": \"\"}",
      padded + " trailing text",
      Bytes("{\"Command\": 0, \"Data\": \"\"}\0{\"Command\": 1"),  // the text ends at the NUL
  };
  WebSocketTestClient client;
  ASSERT_TRUE(client.Connect(kPort, Certificate()));
  for (const auto& text : cases) {
    ASSERT_TRUE(client.SendText(text));
    ExpectHelloReply(client);
  }
}

TEST_F(PivaloServiceServerTest, WhatIsNotATextHelloGetsNoAnswer) {
  StartServer();
  WebSocketTestClient client;
  ASSERT_TRUE(client.Connect(kPort, Certificate()));
  ASSERT_TRUE(client.SendBinary(HelloText()));
  const std::string texts[] = {
      ChannelMessage(ChannelCommand::HelloReply, "x").ToJson().toStdString(),
      ChannelMessage(ChannelCommand::TouchpadChanged, "1").ToJson().toStdString(),
      ChannelMessage(ChannelCommand::FanChanged, "1").ToJson().toStdString(),
      ChannelMessage(ChannelCommand::FnLockChanged, "1").ToJson().toStdString(),
      ChannelMessage(ChannelCommand::Reserved, "1").ToJson().toStdString(),
      ChannelMessage(ChannelCommand::MicrophoneChanged, "1").ToJson().toStdString(),
      ChannelMessage(ChannelCommand::CameraChanged, "1").ToJson().toStdString(),
      ChannelMessage(ChannelCommand::UsageModeChanged, "1").ToJson().toStdString(),
      ChannelMessage(ChannelCommand::Invalid, "").ToJson().toStdString(),
      "",
      "not json",
      "[0, \"x\"]",
      "{\"Command\": 0}",
      "{\"command\": 0, \"Data\": \"\"}",
      Bytes("{\"Command\": 0, \0\"Data\": \"\"}"),  // the text ends at the NUL: no Data member
  };
  for (const auto& text : texts) ASSERT_TRUE(client.SendText(text));
  // None of them was answered: the first frame now is the answer to a real Hello, and the next one the
  // broadcast that follows it.
  ASSERT_TRUE(client.SendText(HelloText()));
  ExpectHelloReply(client);
  m_service->OnCameraStatusChanged(true);
  ExpectMessage(client, ChannelCommand::CameraChanged, "1");
  EXPECT_EQ(1u, CapturedLog::Count(kReady));
}

// The server thread is a JUCE thread, which has a 1 MiB stack on Windows. A Hello nested deeper than the
// channel needs is no Hello; the same Hello less deep is answered.
TEST_F(PivaloServiceServerTest, DeepHelloIsNoHelloOnAWindowsSizedStack) {
  asio::io_context io;
  qmz::WebSocketServerApp app(io, qmz::SocketContextOptions{});
  qmz::WebSocketConnection connection(app, asio::ip::tcp::socket(io));  // not open: what it sends is dropped
  const std::string hello = R"({"Command": 0, "Data": "", "Extra": )";
  const std::string shallow = hello + "[[1]]}";
  const std::string deep = hello + std::string(8000, '[') + std::string(8000, ']') + "}";
  CapturedLog::Clear();
  qmz::testing::RunOnWindowsSizedStack([&] {
    PivaloServiceTestAccess::OnWebSocketMessage(*m_service, &connection, deep, qmz::WebSocketOpCode::Text);
    PivaloServiceTestAccess::OnWebSocketMessage(*m_service, &connection, shallow, qmz::WebSocketOpCode::Text);
  });
  EXPECT_EQ(1u, CapturedLog::CountExact(kReady)) << CapturedLog::Text();
}

TEST_F(PivaloServiceServerTest, OnlyGreetedConnectionsReceiveBroadcasts) {
  StartServer();
  WebSocketTestClient greeted, silent;
  Greet(greeted);
  ASSERT_TRUE(silent.Connect(kPort, Certificate(), "/any/path"));
  m_service->OnTouchpadLocked(true);
  ExpectMessage(greeted, ChannelCommand::TouchpadChanged, "1");
  // Had the silent connection been sent the broadcast, it would come before the answer to its Hello.
  ASSERT_TRUE(silent.SendText(HelloText()));
  ExpectHelloReply(silent);
  m_service->OnTouchpadLocked(false);
  ExpectMessage(silent, ChannelCommand::TouchpadChanged, "0");
  ExpectMessage(greeted, ChannelCommand::TouchpadChanged, "0");
}

TEST_F(PivaloServiceServerTest, ListenerOperationsBroadcastInOrder) {
  StartServer();
  WebSocketTestClient first, second("::1");  // a client on each loopback address
  Greet(first);
  Greet(second);
  struct Case {
    std::function<void(PivaloService&)> operation;
    ChannelCommand command;
    const char* data;
  } cases[] = {
      {[](PivaloService& s) { s.OnFanStatusChanged(true); }, ChannelCommand::FanChanged, "1"},
      {[](PivaloService& s) { s.OnFanStatusChanged(false); }, ChannelCommand::FanChanged, "0"},
      {[](PivaloService& s) { s.OnTouchpadLocked(true); }, ChannelCommand::TouchpadChanged, "1"},
      {[](PivaloService& s) { s.OnTouchpadLocked(false); }, ChannelCommand::TouchpadChanged, "0"},
      {[](PivaloService& s) { s.OnFnLockChanged(true); }, ChannelCommand::FnLockChanged, "1"},
      {[](PivaloService& s) { s.OnFnLockChanged(false); }, ChannelCommand::FnLockChanged, "0"},
      {[](PivaloService& s) { s.OnUsageModeChanged(UsageMode::Turbo); }, ChannelCommand::UsageModeChanged, "0"},
      {[](PivaloService& s) { s.OnUsageModeChanged(UsageMode::Game); }, ChannelCommand::UsageModeChanged, "1"},
      {[](PivaloService& s) { s.OnUsageModeChanged(UsageMode::Normal); }, ChannelCommand::UsageModeChanged, "2"},
      {[](PivaloService& s) { s.OnUsageModeChanged(static_cast<UsageMode>(7)); }, ChannelCommand::UsageModeChanged,
       "2"},
      {[](PivaloService& s) { s.OnCameraStatusChanged(true); }, ChannelCommand::CameraChanged, "1"},
      {[](PivaloService& s) { s.OnCameraStatusChanged(false); }, ChannelCommand::CameraChanged, "0"},
  };
  for (const auto& c : cases) c.operation(*m_service);
  for (auto* client : {&first, &second}) {
    for (const auto& c : cases) ExpectMessage(*client, c.command, c.data);
  }
}

TEST_F(PivaloServiceServerTest, EventsFromTwoThreadsKeepEachThreadsOrder) {
  StartServer();
  WebSocketTestClient client;
  Greet(client);
  constexpr int kEach = 200;
  std::thread fan([this] {
    for (int i = 0; i < kEach; ++i) m_service->OnFanStatusChanged(i % 2 == 0);
  });
  std::thread camera([this] {
    for (int i = 0; i < kEach; ++i) m_service->OnCameraStatusChanged(i % 2 == 0);
  });
  fan.join();
  camera.join();
  int fans = 0, cameras = 0;
  for (int i = 0; i < 2 * kEach; ++i) {
    auto frame = client.NextFrame();
    ASSERT_TRUE(frame) << i;
    const ChannelMessage message = ChannelMessage::FromJson(juce::String::fromUTF8(frame->Payload.c_str()));
    int& index = message.Command == static_cast<int>(ChannelCommand::FanChanged) ? fans : cameras;
    EXPECT_EQ(std::string(index % 2 == 0 ? "1" : "0"), message.Data.toStdString()) << "event " << index << " of command " << int(message.Command);
    ++index;
  }
  EXPECT_EQ(kEach, fans);
  EXPECT_EQ(kEach, cameras);
}

TEST_F(PivaloServiceServerTest, TracesAtVerboseFiveAlsoForDroppedEvents) {
  struct Case {
    std::function<void(PivaloService&)> operation;
    const char* trace;
  } cases[] = {
      {[](PivaloService& s) { s.OnFanStatusChanged(true); }, "qmz::PivaloService::OnFanStatusChanged() Fan max: Yes"},
      {[](PivaloService& s) { s.OnFanStatusChanged(false); }, "qmz::PivaloService::OnFanStatusChanged() Fan max: No"},
      {[](PivaloService& s) { s.OnUsageModeChanged(UsageMode::Turbo); }, "qmz::PivaloService::OnUsageModeChanged() mode: 0"},
      {[](PivaloService& s) { s.OnUsageModeChanged(UsageMode::Game); }, "qmz::PivaloService::OnUsageModeChanged() mode: 1"},
      {[](PivaloService& s) { s.OnUsageModeChanged(static_cast<UsageMode>(9)); },
       "qmz::PivaloService::OnUsageModeChanged() mode: 9"},
  };
  for (const auto& c : cases) {
    for (int level : {5, 4}) {
      el::Loggers::setVerboseLevel(level);
      CapturedLog::Clear();
      c.operation(*m_service);  // no server: the event is dropped after the trace
      EXPECT_EQ(level >= 5 ? 1u : 0u, CapturedLog::CountExact(c.trace)) << c.trace << " at " << level;
    }
  }
  EXPECT_FALSE(PivaloServiceTestAccess::HasLoop(*m_service));
}

TEST_F(PivaloServiceServerTest, PayloadOfTheLimitIsReadAndOneByteMoreCloses) {
  StartServer();
  std::string hello = "{\"Command\": 0, \"Data\": \"\"}";
  const std::string atLimit = hello + std::string(16384 - hello.size(), ' ');
  WebSocketTestClient client;
  ASSERT_TRUE(client.Connect(kPort, Certificate()));
  ASSERT_TRUE(client.SendText(atLimit));
  ExpectHelloReply(client);

  client.SendText(atLimit + " ");  // the server may close before the whole frame is written
  auto closed = client.WaitClosed();
  ASSERT_TRUE(closed);
  EXPECT_TRUE(CapturedLog::WaitFor(CloseLine(1006, "Received too big message")));
  EXPECT_EQ(1u, CapturedLog::CountExact(CloseLine(1006, "Received too big message")));
  EXPECT_EQ(1u, CapturedLog::Count(kReady));
}

TEST_F(PivaloServiceServerTest, InvalidUtf8ClosesTheConnection) {
  StartServer();
  const std::string cases[] = {
      "\xff",
      "\xc3\x28",
      "\xed\xa0\x80",  // a UTF-16 surrogate
      "{\"Command\": 0, \"Data\": \"\xe2\x82\"}",
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    WebSocketTestClient client;
    ASSERT_TRUE(client.Connect(kPort, Certificate()));
    client.SendText(cases[i]);
    ASSERT_TRUE(client.WaitClosed()) << i;
    EXPECT_TRUE(CapturedLog::WaitFor(CloseLine(1006, "Received invalid UTF-8"), i + 1)) << i;
  }
  EXPECT_EQ(0u, CapturedLog::Count(kReady));
  // The server goes on serving.
  WebSocketTestClient client;
  Greet(client);
}

TEST_F(PivaloServiceServerTest, CloseFrameFromTheAgentIsLoggedWithItsCode) {
  StartServer();
  struct Case {
    uint16_t code;
    const char* reason;
  } cases[] = {{1000, ""}, {1001, "agent quits"}};
  for (const auto& c : cases) {
    WebSocketTestClient client;
    Greet(client);
    EXPECT_TRUE(client.Close(c.code, c.reason));
    EXPECT_TRUE(CapturedLog::WaitFor(CloseLine(c.code, c.reason))) << c.code;
  }
}

TEST_F(PivaloServiceServerTest, StopClosesEveryConnectionAndEndsTheThread) {
  StartServer();
  WebSocketTestClient first, second, late;
  Greet(first);
  Greet(second);
  StopServer();
  EXPECT_EQ(2u, CapturedLog::CountExact(CloseLine(1006, "")));
  const long exit = CapturedLog::IndexOf(kThreadExit);
  ASSERT_GE(exit, 0);
  EXPECT_LT(CapturedLog::LastIndexOf(CloseLine(1006, "")), exit);
  for (auto* client : {&first, &second}) EXPECT_TRUE(client->WaitClosed());
  EXPECT_FALSE(PivaloServiceTestAccess::HasLoop(*m_service));
  EXPECT_FALSE(PivaloServiceTestAccess::HasApp(*m_service));
  EXPECT_FALSE(late.Connect(kPort, Certificate()));

  // Afterwards events are dropped and a second stop does nothing.
  m_service->OnFanStatusChanged(true);
  PivaloServiceTestAccess::StopWebSocketServer(*m_service);
  EXPECT_EQ(1u, CapturedLog::CountExact(kThreadExit));
}

TEST_F(PivaloServiceServerTest, EventsDuringTheStopAreDeliveredOrDropped) {
  StartServer();
  WebSocketTestClient client;
  Greet(client);
  std::atomic<bool> stopPosting{false};
  std::atomic<int> posted{0};
  std::thread events([&] {  // a COM thread that keeps delivering events through the stop
    while (!stopPosting.load()) {
      m_service->OnFanStatusChanged(posted.load() % 2 == 0);
      ++posted;
    }
  });
  while (posted.load() < 100) std::this_thread::yield();
  StopServer();
  const int postedAtExit = posted.load();
  while (posted.load() < postedAtExit + 100) std::this_thread::yield();  // events after the end: dropped
  stopPosting = true;
  events.join();

  // The client got some of the events, each one whole (frames beyond the backpressure limit may be
  // dropped under this load), and then the end of the connection.
  const std::string on = ChannelMessage(ChannelCommand::FanChanged, "1").ToJson().toStdString();
  const std::string off = ChannelMessage(ChannelCommand::FanChanged, "0").ToJson().toStdString();
  int received = 0;
  while (auto frame = client.NextFrame(std::chrono::milliseconds(0))) {
    ASSERT_TRUE(frame->Payload == on || frame->Payload == off) << frame->Payload;
    ++received;
  }
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_LE(received, postedAtExit);
  EXPECT_FALSE(PivaloServiceTestAccess::HasLoop(*m_service));
}

TEST_F(PivaloServiceServerTest, ASecondStartWhileServingDoesNothing) {
  StartServer();
  PivaloServiceTestAccess::StartWebSocketServer(*m_service);  // m_app is set: nothing
  WebSocketTestClient client;
  Greet(client);
  EXPECT_EQ(1u, CapturedLog::CountExact(kListening));
  StopServer();
  EXPECT_EQ(1u, CapturedLog::CountExact(kThreadExit));
}

// A stop that comes before the server body has set its loop (here: before the server thread starts)
// finds no loop to close; the body sees the request when it would set the loop and ends without serving.
TEST_F(PivaloServiceServerTest, StopBeforeTheLoopIsSetEndsTheServerBodyWithoutServing) {
  PivaloServiceTestAccess::StopWebSocketServer(*m_service);
  EXPECT_FALSE(PivaloServiceTestAccess::IsServerThreadRunning(*m_service));
  PivaloServiceTestAccess::StartWebSocketServer(*m_service);
  ASSERT_TRUE(PivaloServiceTestAccess::WaitForServerThreadExit(*m_service, 2000)) << CapturedLog::Text();
  EXPECT_EQ(0u, CapturedLog::CountExact(kListening)) << CapturedLog::Text();
  EXPECT_EQ(0u, CapturedLog::CountExact(kListenFailed));
  EXPECT_EQ(1u, CapturedLog::CountExact(kThreadExit));
  EXPECT_FALSE(PivaloServiceTestAccess::HasLoop(*m_service));
  EXPECT_FALSE(PivaloServiceTestAccess::HasApp(*m_service));
  WebSocketTestClient client;
  EXPECT_FALSE(client.Connect(kPort, Certificate()));
  EXPECT_FALSE(PivaloServiceTestAccess::PostToLoop(*m_service, [] {}));  // later events are dropped
}

// The port taken on either loopback address (or on all of one family's addresses) fails the whole listen:
// a client of "localhost" that tried the other program's address first would never reach the service.
// The address that the other program does not hold is not served either.
TEST_F(PivaloServiceServerTest, PortAlreadyTakenEndsTheServerThread) {
  const struct {
    const char* holderAddress;
    const char* freeAddress;  // nothing listens there after the failure; null when the holder has both
  } cases[] = {{"127.0.0.1", "::1"}, {"0.0.0.0", "::1"}, {"::1", "127.0.0.1"}, {"::", nullptr}};
  for (const auto& [holderAddress, freeAddress] : cases) {
    {  // address reuse on, as connections of earlier tests may still wait on the port
      const bool holderReuses = true;
      CapturedLog::Clear();
      asio::io_context io;
      asio::ip::tcp::acceptor holder(io);
      const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(holderAddress), kPort);
      holder.open(endpoint.protocol());
      holder.set_option(asio::socket_base::reuse_address(holderReuses));
      holder.bind(endpoint);
      holder.listen();

      auto service = std::make_unique<PivaloService>();
      PivaloServiceTestAccess::StartWebSocketServer(*service);
      ASSERT_TRUE(CapturedLog::WaitFor(kThreadExit)) << holderAddress;
      EXPECT_TRUE(PivaloServiceTestAccess::WaitForServerThreadExit(*service, 3000));
      EXPECT_EQ(1u, CapturedLog::CountExact(kListenFailed)) << holderAddress << " " << holderReuses;
      EXPECT_EQ(0u, CapturedLog::CountExact(kListening));
      EXPECT_LT(CapturedLog::IndexOf(kListenFailed), CapturedLog::IndexOf(kThreadExit));
      EXPECT_FALSE(PivaloServiceTestAccess::HasLoop(*service));
      if (freeAddress != nullptr) {
        asio::ip::tcp::socket probe(io);
        boost::system::error_code refused;
        probe.connect(asio::ip::tcp::endpoint(asio::ip::make_address(freeAddress), kPort), refused);
        EXPECT_EQ(asio::error::connection_refused, refused) << holderAddress << " " << freeAddress;
      }
      service->OnCameraStatusChanged(true);  // dropped
      PivaloServiceTestAccess::StopWebSocketServer(*service);
    }
  }
}

// The provisioning keeps the pass phrase in a key that LocalSystem and Administrators may open and a
// standard user may not, and nowhere else: a readable value in HKLM\SOFTWARE\QMZ\Pivalo goes.
TEST_F(PivaloServiceServerTest, OnlyLocalSystemAndAdministratorsReadTheProvisionedPassPhrase) {
  using winstandin::testing::ScopedToken;
  ASSERT_EQ(0, machine.Winctl("reg set 'HKLM\\SOFTWARE\\QMZ\\Pivalo' KeyPassPhrase binary 5753445001"));
  ASSERT_TRUE(qmz::testing::ProvisionTls(qmz::testing::ExecutableFolder()));
  m_passPhrase = qmz::testing::ProvisionedPassPhrase();
  const struct {
    const char* name;
    winstandin::accounts::Token token;
    bool reads;
  } cases[] = {
      {"LocalSystem", winstandin::accounts::LocalSystem(), true},
      {"elevated administrator", ScopedToken::ElevatedAdministrator(), true},
      {"standard user", ScopedToken::StandardUser(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedToken scoped(c.token);
    CapturedLog::Clear();
    std::string passPhrase;
    EXPECT_EQ(c.reads, qmz::GetKeyPassPhrase(&passPhrase));
    EXPECT_EQ(c.reads ? m_passPhrase : std::string(), passPhrase);
    EXPECT_EQ(c.reads ? 0u : 1u, CapturedLog::CountExact("qmz::GetKeyPassPhrase() cannot open the service settings, error = 5"));
    EXPECT_EQ(c.reads ? 0 : 1, machine.Winctl("reg get 'HKLM\\SOFTWARE\\QMZ\\Pivalo\\Secrets' KeyPassPhrase"));
  }
  EXPECT_EQ(1, machine.Winctl("reg get 'HKLM\\SOFTWARE\\QMZ\\Pivalo' KeyPassPhrase"));
}

// Whatever the loop's handlers throw ends the server with one ERROR line and its tear-down; then a
// firmware event is dropped and the service is destroyed as after any other end of the server.
TEST_F(PivaloServiceServerTest, HandlerThatThrowsEndsTheServerThreadWithItsTearDown) {
  const struct {
    const char* name;
    std::function<void()> task;
    const char* error;
  } cases[] = {
      {"standard exception", [] { throw std::length_error("handler failed"); },
       "qmz::PivaloService::RunWebSocketServer() the server failed: handler failed"},
      {"other exception", [] { throw 7; },
       "qmz::PivaloService::RunWebSocketServer() the server failed with an unknown exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_service = std::make_unique<PivaloService>();
    CapturedLog::Clear();
    StartServer();
    WebSocketTestClient client;
    Greet(client);
    ASSERT_TRUE(PivaloServiceTestAccess::PostToLoop(*m_service, c.task));
    ASSERT_TRUE(PivaloServiceTestAccess::WaitForServerThreadExit(*m_service, 5000));
    EXPECT_EQ(1u, CapturedLog::CountExact(c.error)) << CapturedLog::Text();
    EXPECT_LT(CapturedLog::IndexOf(c.error), CapturedLog::IndexOf(kThreadExit));
    EXPECT_FALSE(PivaloServiceTestAccess::HasLoop(*m_service));
    EXPECT_FALSE(PivaloServiceTestAccess::HasApp(*m_service));
    EXPECT_TRUE(client.WaitClosed()) << "the connection outlived the server";
    m_service->OnFanStatusChanged(true);  // dropped: no loop runs
    m_service.reset();
  }
}

TEST_F(PivaloServiceServerTest, UnusableTlsSettingEndsTheServerThread) {
  const fs::path folder = qmz::testing::ExecutableFolder();
  const std::string wrong = "0123456789abcde";
  const std::string cannotLoad =
      "qmz::WebSocketServerApp::WebSocketServerApp() cannot load the TLS certificate or private key";
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::string error;  // the ERROR line that names the cause
  } cases[] = {
      {"wrong pass phrase",
       [&] {
         const std::string command = "printf '" + wrong + "' | '" + WINCTL_PATH +
                                     "' dpapi protect-reg 'HKLM\\SOFTWARE\\QMZ\\Pivalo\\Secrets' KeyPassPhrase";
         ASSERT_EQ(0, std::system(command.c_str()));
       },
       cannotLoad},
      {"pass phrase missing",
       [&] { ASSERT_EQ(0, machine.Winctl("reg delete 'HKLM\\SOFTWARE\\QMZ\\Pivalo\\Secrets' KeyPassPhrase")); },
       "qmz::GetKeyPassPhrase() cannot read the protected key pass phrase, error = 2, type = 0"},
      {"pass phrase in the clear",
       [&] { ASSERT_EQ(0, machine.Winctl("reg set 'HKLM\\SOFTWARE\\QMZ\\Pivalo\\Secrets' KeyPassPhrase sz " + m_passPhrase)); },
       "qmz::GetKeyPassPhrase() cannot read the protected key pass phrase, error = 0, type = 1"},
      {"protected value damaged",
       [&] { ASSERT_EQ(0, machine.Winctl("reg set 'HKLM\\SOFTWARE\\QMZ\\Pivalo\\Secrets' KeyPassPhrase binary 5753445001")); },
       "qmz::GetKeyPassPhrase() cannot unprotect the key pass phrase, error = 13"},
      {"settings key missing", [&] { ASSERT_EQ(0, machine.Winctl("reg delete 'HKLM\\SOFTWARE\\QMZ\\Pivalo'")); },
       "qmz::GetKeyPassPhrase() cannot open the service settings, error = 2"},
      {"key file missing", [&] { fs::remove(folder / "server_key.pem"); }, cannotLoad},
      {"certificate file missing", [&] { fs::remove(folder / "server_crt.pem"); }, cannotLoad},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(qmz::testing::ProvisionTls(folder));
    m_passPhrase = qmz::testing::ProvisionedPassPhrase();
    c.spoil();
    CapturedLog::Clear();
    auto service = std::make_unique<PivaloService>();
    PivaloServiceTestAccess::StartWebSocketServer(*service);
    ASSERT_TRUE(CapturedLog::WaitFor(kThreadExit)) << c.name;
    EXPECT_TRUE(PivaloServiceTestAccess::WaitForServerThreadExit(*service, 3000));
    EXPECT_EQ(1u, CapturedLog::CountExact(kListenFailed)) << c.name;
    EXPECT_EQ(1u, CapturedLog::CountExact(c.error)) << c.name;
    EXPECT_FALSE(PivaloServiceTestAccess::HasLoop(*service));
    WebSocketTestClient client;
    EXPECT_FALSE(client.Connect(kPort, (folder / "server_crt.pem").string())) << c.name;
    for (const auto& message : CapturedLog::Messages()) {
      EXPECT_EQ(std::string::npos, message.find(m_passPhrase)) << c.name << ": " << message;
      EXPECT_EQ(std::string::npos, message.find(wrong)) << c.name << ": " << message;
    }
  }
  ASSERT_TRUE(qmz::testing::ProvisionTls(folder));
  m_passPhrase = qmz::testing::ProvisionedPassPhrase();
}

}  // namespace
