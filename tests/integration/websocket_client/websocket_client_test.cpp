// The agent's WebSocket client against a real TLS WebSocket server on loopback.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <easylogging++.h>
#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include "PivaloAgent/Source/WebSocket/websocket_client.h"
#include "support/test_certificates.h"
#include "support/test_tls_server.h"

namespace {

using qmz::WebSocketClient;
using qmz::testing::MakeTestCertificate;
using qmz::testing::TestCertificate;
using qmz::testing::TestTlsServer;
using qmz::testing::WriteTextFile;
using namespace std::chrono_literals;

constexpr const char* kStoppedLine = "qmz::WebSocketClient::Start() WebSocket App stopped!";
constexpr const char* kEstablishedLine = "connectToServer callback: WebSocket connection established";
constexpr const char* kDisconnectedLine = "qmz::WebSocketClient::SetConnectionLostHandler() WebSocket disconnected!";
constexpr const char* kCloseReceivedLine = "Web Socket message received: Close";
constexpr const char* kNoConnectionLine = "qmz::WebSocketClient::Send() There is no valid WebSocket connection!";
constexpr const char* kDisconnectedSendLine = "qmz::WebSocketClient::Send() The WebSocket is disconnected!";
constexpr const char* kNotAvailableLine = "qmz::WebSocketClient::Send() the WebSocket client is not available";

struct LogEntry {
  el::Level Level;
  std::string Message;
};

// Keeps every log line written while it is installed.
class LogLines : public el::LogDispatchCallback {
 public:
  static void Clear() {
    std::lock_guard<std::mutex> lock(s_mutex);
    s_entries.clear();
  }
  static std::vector<LogEntry> Entries() {
    std::lock_guard<std::mutex> lock(s_mutex);
    return s_entries;
  }
  static size_t Count(el::Level level, const std::string& message) {
    std::lock_guard<std::mutex> lock(s_mutex);
    return CountLocked(level, message);
  }
  // Waits until at least `count` lines of that level and text are there.
  static bool WaitFor(el::Level level, const std::string& message, size_t count = 1,
                      std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> lock(s_mutex);
    return s_changed.wait_for(lock, timeout, [&] { return CountLocked(level, message) >= count; });
  }
  // Position of the first line of that text, or -1.
  static long IndexOf(const std::string& message) {
    std::lock_guard<std::mutex> lock(s_mutex);
    for (size_t i = 0; i < s_entries.size(); ++i) {
      if (s_entries[i].Message == message) return static_cast<long>(i);
    }
    return -1;
  }

 protected:
  void handle(const el::LogDispatchData* data) override {
    {
      std::lock_guard<std::mutex> lock(s_mutex);
      s_entries.push_back({data->logMessage()->level(), data->logMessage()->message()});
    }
    s_changed.notify_all();
  }

 private:
  static size_t CountLocked(el::Level level, const std::string& message) {
    size_t count = 0;
    for (const LogEntry& entry : s_entries) count += entry.Level == level && entry.Message == message;
    return count;
  }
  static std::mutex s_mutex;
  static std::condition_variable s_changed;
  static std::vector<LogEntry> s_entries;
};
std::mutex LogLines::s_mutex;
std::condition_variable LogLines::s_changed;
std::vector<LogEntry> LogLines::s_entries;

// What the client's handlers saw, in order, for any thread to wait on.
class Events {
 public:
  void Add(std::string what) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_items.push_back(std::move(what));
    }
    m_changed.notify_all();
  }
  std::vector<std::string> Items() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_items;
  }
  size_t Count(const std::string& what) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return CountLocked(what);
  }
  bool WaitFor(const std::string& what, size_t count = 1, std::chrono::milliseconds timeout = 10s) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return CountLocked(what) >= count; });
  }

 private:
  size_t CountLocked(const std::string& what) const {
    size_t count = 0;
    for (const std::string& item : m_items) count += item == what;
    return count;
  }
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  std::vector<std::string> m_items;
};

std::string FailedLine(const std::string& url, int port) {
  return "connectToServer callback: Connect to WebSocket server failed:\n  URL : " + url +
         "\n  Port: " + std::to_string(port);
}

// Every test has the installation certificate beside the test executable, where the client reads it, and a
// server presenting that certificate on a free port.
class WebSocketClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    el::Helpers::installLogDispatchCallback<LogLines>("WebSocketClientTest");
    LogLines::Clear();
    m_pinnedFile = juce::File::getSpecialLocation(juce::File::currentExecutableFile).getSiblingFile("server_crt.pem");
    m_certificate = MakeTestCertificate();
    ASSERT_TRUE(WriteTextFile(PinnedPath(), m_certificate.CertificatePem));
    m_server = std::make_unique<TestTlsServer>(m_certificate.CertificatePem, m_certificate.PrivateKeyPem);
    std::string error;
    ASSERT_TRUE(m_server->Start(0, &error)) << error;
  }

  void TearDown() override {
    m_server.reset();
    m_pinnedFile.deleteFile();
    el::Helpers::uninstallLogDispatchCallback<LogLines>("WebSocketClientTest");
  }

  std::string PinnedPath() const { return m_pinnedFile.getFullPathName().toStdString(); }
  int Port() const { return m_server->Port(); }

  // Records the connection handlers' calls as "made" and "lost", and text frames as "text:<payload>".
  static void Watch(WebSocketClient& client, Events& events) {
    client.SetConnectionMadeHandler([&events](WebSocketClient&) { events.Add("made"); });
    client.SetConnectionLostHandler([&events](WebSocketClient&) { events.Add("lost"); });
    client.SetMessageHandler(
        [&events](WebSocketClient&, std::string_view message) { events.Add("text:" + std::string(message)); });
  }

  // Watches the client, starts it and waits until it has connected to the server.
  void StartConnected(WebSocketClient& client, Events& events) {
    Watch(client, events);
    client.Start();
    ASSERT_TRUE(events.WaitFor("made"));
    ASSERT_TRUE(WaitForSessions(1));
  }

  bool WaitForSessions(size_t count) {
    return m_server->WaitUntil([count](const TestTlsServer::State& state) { return state.Sessions.size() >= count; });
  }

  bool WaitForClose(size_t session) {
    return m_server->WaitUntil([session](const TestTlsServer::State& state) {
      return state.Sessions.size() > session && state.Sessions[session].Ended;
    });
  }

  juce::File m_pinnedFile;
  TestCertificate m_certificate;
  std::unique_ptr<TestTlsServer> m_server;
};

TEST_F(WebSocketClientTest, ConnectsSendsAndReceivesTextFramesInOrder) {
  for (const std::string url : {"wss://localhost", "wss://127.0.0.1"}) {
    SCOPED_TRACE(url);
    const size_t session = m_server->Snapshot().Sessions.size();
    LogLines::Clear();
    Events events;  // outlives the client, whose handlers it records
    std::atomic<bool> greeted{false};
    WebSocketClient client(url, Port());
    client.SetConnectionMadeHandler([&](WebSocketClient& self) {
      EXPECT_EQ(&client, &self);
      greeted = self.Send("hello " + url);
      events.Add("made");
    });
    client.SetMessageHandler([&](WebSocketClient& self, std::string_view message) {
      EXPECT_EQ(&client, &self);
      events.Add("text:" + std::string(message));
    });
    client.Start();

    ASSERT_TRUE(events.WaitFor("made"));
    EXPECT_TRUE(greeted);
    EXPECT_EQ(1u, LogLines::Count(el::Level::Info, kEstablishedLine));
    ASSERT_TRUE(m_server->WaitUntil([session](const TestTlsServer::State& state) {
      return state.Sessions.size() > session && !state.Sessions[session].Texts.empty();
    }));
    const TestTlsServer::Session greeting = m_server->Snapshot().Sessions[session];
    EXPECT_EQ("/", greeting.Target);
    EXPECT_EQ(std::vector<std::string>{"hello " + url}, greeting.Texts);

    // Text frames arrive in order; binary frames and pings in between reach no handler.
    std::vector<std::string> expected;
    for (int i = 0; i < 40; ++i) {
      if (i % 10 == 0) {
        m_server->SendBinary(session, "binary " + std::to_string(i));
        m_server->SendPing(session);
      }
      m_server->SendText(session, "frame " + std::to_string(i));
      expected.push_back("text:frame " + std::to_string(i));
    }
    ASSERT_TRUE(events.WaitFor(expected.back()));
    std::vector<std::string> received = events.Items();
    ASSERT_EQ("made", received.front());
    received.erase(received.begin());
    EXPECT_EQ(expected, received);

    client.Stop("");
  }
}

TEST_F(WebSocketClientTest, UnusableUrlOrPortLeavesNoClient) {
  const struct {
    const char* url;
    int port;
  } cases[] = {
      {"ws://localhost", 6262},       {"https://localhost", 6262}, {"wss://", 6262},
      {"wss://localhost:6262", 6262}, {"wss://localhost/", 6262},  {"localhost", 6262},
      {"wss://localhost", 0},         {"wss://localhost", -1},     {"wss://localhost", 65536},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " " + std::to_string(c.port));
    LogLines::Clear();
    WebSocketClient client(c.url, c.port);
    EXPECT_EQ(1u, LogLines::Count(el::Level::Error, "qmz::WebSocketClient::WebSocketClient() cannot use the url \"" +
                                                         std::string(c.url) + "\" and port " + std::to_string(c.port)));
    client.Start();
    EXPECT_EQ(1u, LogLines::Count(el::Level::Error, "qmz::WebSocketClient::Start() the WebSocket client is not available"));
    EXPECT_FALSE(client.Send("hello"));
    EXPECT_EQ(1u, LogLines::Count(el::Level::Error, kNotAvailableLine));
    client.Stop("");
    EXPECT_EQ(0u, LogLines::Count(el::Level::Info, kStoppedLine));
  }
  EXPECT_EQ(0u, m_server->Snapshot().Accepted);
}

TEST_F(WebSocketClientTest, KeepsTryingWhileTheServerIsAwayAndConnectsWhenItComes) {
  const int port = Port();
  m_server->Stop();
  Events events;  // outlives the client, whose handlers it records
  WebSocketClient client("wss://localhost", port);
  Watch(client, events);
  Events failures;
  client.SetConnectFailedHandler([&failures] {
    failures.Add("failed");
    return true;
  });

  EXPECT_FALSE(client.Send("before start"));
  client.Start();
  ASSERT_TRUE(LogLines::WaitFor(el::Level::Error, FailedLine("wss://localhost", port), 2));
  ASSERT_TRUE(failures.WaitFor("failed", 2));
  EXPECT_FALSE(client.Send("while away"));
  EXPECT_EQ(2u, LogLines::Count(el::Level::Error, kNoConnectionLine));
  EXPECT_EQ(0u, events.Items().size());

  ASSERT_TRUE(m_server->Start(static_cast<uint16_t>(port)));
  ASSERT_TRUE(events.WaitFor("made"));
  ASSERT_TRUE(WaitForSessions(1));
  client.Stop("");
}

TEST_F(WebSocketClientTest, ConnectFailedHandlerDecidesWhetherAttemptsGoOn) {
  for (const bool answer : {true, false}) {
    SCOPED_TRACE(answer);
    const int port = Port();
    m_server->Stop();
    const size_t acceptedBefore = m_server->Snapshot().Accepted;
    LogLines::Clear();
    Events events;  // outlives the client, whose handlers it records
    WebSocketClient client("wss://localhost", port);
    Watch(client, events);
    std::atomic<int> calls{0};
    client.SetConnectFailedHandler([&calls, answer] {
      ++calls;
      return answer;
    });
    client.Start();
    ASSERT_TRUE(LogLines::WaitFor(el::Level::Error, FailedLine("wss://localhost", port)));
    ASSERT_TRUE(m_server->Start(static_cast<uint16_t>(port)));

    // A client that goes on connects at its next attempt; one that gave up never tries again.
    const bool connected = events.WaitFor("made", 1, 4s);
    EXPECT_EQ(answer, connected);
    if (!answer) {
      EXPECT_EQ(1, calls.load());
      EXPECT_EQ(acceptedBefore, m_server->Snapshot().Accepted);
      EXPECT_FALSE(client.Send("after giving up"));
      EXPECT_EQ(1u, LogLines::Count(el::Level::Error, kNoConnectionLine));
    }
    client.Stop("");
    EXPECT_EQ(1u, LogLines::Count(el::Level::Info, kStoppedLine));
  }
}

TEST_F(WebSocketClientTest, CloseFrameFromTheServerEndsTheConnectionAndTheClientReconnects) {
  Events events;  // outlives the client, whose handlers it records
  WebSocketClient client("wss://localhost", Port());
  Watch(client, events);
  std::atomic<int> sendInLostHandler{-1};
  client.SetConnectionLostHandler([&](WebSocketClient& self) {
    sendInLostHandler = self.Send("too late") ? 1 : 0;
    events.Add("lost");
  });
  client.Start();
  ASSERT_TRUE(events.WaitFor("made"));
  ASSERT_TRUE(WaitForSessions(1));

  m_server->Close(0, 1000, "service stops");
  ASSERT_TRUE(events.WaitFor("lost"));
  EXPECT_EQ(0, sendInLostHandler.load());
  EXPECT_EQ(1u, LogLines::Count(el::Level::Error, kDisconnectedSendLine));
  EXPECT_EQ(1u, LogLines::Count(el::Level::Info, kCloseReceivedLine));
  const long closeLine = LogLines::IndexOf(kCloseReceivedLine);
  const long lostLine = LogLines::IndexOf(kDisconnectedLine);
  ASSERT_GE(closeLine, 0);
  EXPECT_LT(closeLine, lostLine);

  // Back to connecting: a new connection, and the connection-made handler once more.
  ASSERT_TRUE(events.WaitFor("made", 2));
  ASSERT_TRUE(WaitForSessions(2));
  const std::vector<std::string> expected{"made", "lost", "made"};
  EXPECT_EQ(expected, events.Items());
  EXPECT_EQ(2u, LogLines::Count(el::Level::Info, kEstablishedLine));
  client.Stop("");
}

TEST_F(WebSocketClientTest, TakesFramesUpToTheServicesMessageLimitAndLeavesAConnectionThatSendsALongerOne) {
  Events events;  // outlives the client, whose handlers it records
  WebSocketClient client("wss://localhost", Port());
  StartConnected(client, events);

  const std::string longest(16384, 'a');
  m_server->SendText(0, longest);
  ASSERT_TRUE(events.WaitFor("text:" + longest));

  // One byte more than the service ever sends: the frame reaches no handler, the client closes the
  // connection as too big and connects again.
  m_server->SendText(0, std::string(16385, 'b'));
  ASSERT_TRUE(WaitForClose(0));
  ASSERT_TRUE(events.WaitFor("made", 2));
  const TestTlsServer::Session first = m_server->Snapshot().Sessions[0];
  EXPECT_TRUE(first.CloseReceived);
  EXPECT_EQ(1009, first.CloseCode);
  const std::vector<std::string> expected{"made", "text:" + longest, "lost", "made"};
  EXPECT_EQ(expected, events.Items());
  client.Stop("");
}

TEST_F(WebSocketClientTest, ReconnectsAfterTheServerRestarts) {
  Events events;  // outlives the client, whose handlers it records
  WebSocketClient client("wss://localhost", Port());
  Watch(client, events);
  client.SetConnectionMadeHandler([&events](WebSocketClient& self) {
    events.Add("made");
    self.Send("hello");
  });
  client.Start();
  ASSERT_TRUE(events.WaitFor("made"));
  ASSERT_TRUE(WaitForSessions(1));

  const uint16_t port = m_server->Port();
  m_server->Stop();
  ASSERT_TRUE(events.WaitFor("lost"));
  EXPECT_EQ(0u, LogLines::Count(el::Level::Info, kCloseReceivedLine));
  EXPECT_EQ(1u, LogLines::Count(el::Level::Info, kDisconnectedLine));
  ASSERT_TRUE(m_server->Start(port));

  ASSERT_TRUE(events.WaitFor("made", 2));
  ASSERT_TRUE(m_server->WaitUntil([](const TestTlsServer::State& state) {
    return state.Sessions.size() == 2 && state.Sessions[1].Texts == std::vector<std::string>{"hello"};
  }));
  m_server->SendText(1, "after restart");
  ASSERT_TRUE(events.WaitFor("text:after restart"));
  EXPECT_TRUE(client.Send("on the new connection"));
  ASSERT_TRUE(m_server->WaitUntil(
      [](const TestTlsServer::State& state) { return state.Sessions[1].Texts.size() == 2; }));
  EXPECT_EQ("on the new connection", m_server->Snapshot().Sessions[1].Texts[1]);
  client.Stop("");
}

TEST_F(WebSocketClientTest, AQuietServerKeepsTheConnectionThroughPings) {
  Events events;  // outlives the client, whose handlers it records
  WebSocketClient client("wss://localhost", Port());
  ASSERT_NO_FATAL_FAILURE(StartConnected(client, events));

  // Nothing is sent either way: the client pings after 5 s of silence and again 5 s after the pong, which
  // spans the 10 s that a silent connection may last.
  ASSERT_TRUE(m_server->WaitUntil([](const TestTlsServer::State& state) { return state.Sessions[0].Pings >= 2; },
                                  20s));
  EXPECT_EQ(std::vector<std::string>{"made"}, events.Items());
  EXPECT_TRUE(client.Send("still here"));
  ASSERT_TRUE(m_server->WaitUntil([](const TestTlsServer::State& state) { return !state.Sessions[0].Texts.empty(); }));
  EXPECT_FALSE(m_server->Snapshot().Sessions[0].Ended);
  EXPECT_EQ(1u, m_server->Snapshot().Sessions.size());
  client.Stop("");
}

TEST_F(WebSocketClientTest, AServerThatStopsAnsweringIsLeftAndConnectedAgain) {
  Events events;  // outlives the client, whose handlers it records
  WebSocketClient client("wss://localhost", Port());
  ASSERT_NO_FATAL_FAILURE(StartConnected(client, events));

  m_server->Hang();
  ASSERT_TRUE(events.WaitFor("lost", 1, 20s));
  EXPECT_EQ(1u, LogLines::Count(el::Level::Error,
                                "qmz::WebSocketClient::SetConnectionLostHandler() the service has not answered for 10 s"));
  EXPECT_EQ(1u, LogLines::Count(el::Level::Info, kDisconnectedLine));
  EXPECT_FALSE(client.Send("nobody there"));

  // The client keeps trying; once the server answers again, it is connected anew.
  m_server->Resume();
  ASSERT_TRUE(events.WaitFor("made", 2, 20s));
  ASSERT_TRUE(WaitForSessions(2));
  EXPECT_TRUE(client.Send("back"));
  ASSERT_TRUE(m_server->WaitUntil([](const TestTlsServer::State& state) {
    return state.Sessions.size() == 2 && state.Sessions[1].Texts == std::vector<std::string>{"back"};
  }));
  client.Stop("");
}

TEST_F(WebSocketClientTest, NeverConnectsUnlessTheServerPresentsTheInstalledCertificate) {
  const std::string notReadable = "qmz::WebSocketClient::Start() cannot read the server certificate \"" + PinnedPath() + "\"";
  const std::string rejected =
      "qmz::WebSocketClient::Start() the server's certificate is not the one in \"" + PinnedPath() + "\"";
  const TestCertificate other = MakeTestCertificate();
  const struct {
    const char* name;
    const char* fileText;  // null: no file
    std::string expectedLine;
    bool tlsAttempted;
  } cases[] = {
      {"another certificate", other.CertificatePem.c_str(), rejected, true},
      {"no file", nullptr, notReadable, false},
      {"empty file", "", notReadable, false},
      {"not a certificate", "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n", notReadable, false},
      {"private key only", m_certificate.PrivateKeyPem.c_str(), notReadable, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TestTlsServer::State before = m_server->Snapshot();
    LogLines::Clear();
    if (c.fileText == nullptr) {
      ASSERT_TRUE(m_pinnedFile.deleteFile());
    } else {
      ASSERT_TRUE(WriteTextFile(PinnedPath(), c.fileText));
    }
    Events events;  // outlives the client, whose handlers it records
    WebSocketClient client("wss://localhost", Port());
    Watch(client, events);
    client.Start();

    ASSERT_TRUE(LogLines::WaitFor(el::Level::Error, FailedLine("wss://localhost", Port()), 2));
    EXPECT_GE(LogLines::Count(el::Level::Error, c.expectedLine), 2u);
    const TestTlsServer::State after = m_server->Snapshot();
    EXPECT_EQ(before.Sessions.size(), after.Sessions.size());
    EXPECT_EQ(0u, events.Items().size());
    if (c.tlsAttempted) {
      // The server records a failed handshake a little after the client has given up on it.
      EXPECT_TRUE(m_server->WaitUntil([&before](const TestTlsServer::State& state) {
        return state.TlsFailures - before.TlsFailures >= 2;
      }));
      EXPECT_EQ(before.Sessions.size(), m_server->Snapshot().Sessions.size());
    } else {
      EXPECT_EQ(before.Accepted, after.Accepted);
    }

    // The file is read at every attempt: once it holds the server's certificate, the next attempt connects.
    ASSERT_TRUE(WriteTextFile(PinnedPath(), m_certificate.CertificatePem));
    ASSERT_TRUE(events.WaitFor("made"));
    ASSERT_TRUE(WaitForSessions(before.Sessions.size() + 1));
    client.Stop("");
  }
}

TEST_F(WebSocketClientTest, StopClosesWithNormalClosureAndEndsTheLoop) {
  for (const std::string reason : {"", "agent quits"}) {
    SCOPED_TRACE(reason);
    const size_t session = m_server->Snapshot().Sessions.size();
    LogLines::Clear();
    Events events;  // outlives the client, whose handlers it records
    WebSocketClient client("wss://localhost", Port());
    Watch(client, events);
    client.Start();
    ASSERT_TRUE(events.WaitFor("made"));
    ASSERT_TRUE(WaitForSessions(session + 1));

    client.Stop(reason);
    EXPECT_EQ(1u, LogLines::Count(el::Level::Info, kStoppedLine));
    ASSERT_TRUE(WaitForClose(session));
    const TestTlsServer::Session closed = m_server->Snapshot().Sessions[session];
    EXPECT_TRUE(closed.CloseReceived);
    EXPECT_EQ(1000, closed.CloseCode);
    EXPECT_EQ(reason, closed.CloseReason);

    EXPECT_FALSE(client.Send("after stop"));
    EXPECT_EQ(1u, LogLines::Count(el::Level::Error, kNoConnectionLine));
    // No handler runs once Stop has returned, and the client never reconnects.
    const std::vector<std::string> atStop = events.Items();
    EXPECT_FALSE(m_server->WaitUntil(
        [session](const TestTlsServer::State& state) { return state.Sessions.size() > session + 1; }, 1500ms));
    EXPECT_EQ(atStop, events.Items());
  }
}

TEST_F(WebSocketClientTest, StopWithoutConnectionEndsPromptly) {
  const std::string otherCertificate = MakeTestCertificate().CertificatePem;
  const struct {
    const char* name;
    bool start;
    bool serverAway;
    bool wrongCertificate;
  } cases[] = {
      {"never started", false, false, false},
      {"server away", true, true, false},
      {"certificate rejected", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogLines::Clear();
    if (c.serverAway) m_server->Stop();
    ASSERT_TRUE(WriteTextFile(PinnedPath(), c.wrongCertificate ? otherCertificate : m_certificate.CertificatePem));
    auto client = std::make_unique<WebSocketClient>("wss://localhost", Port());
    Events events;
    Watch(*client, events);
    if (c.start) {
      client->Start();
      ASSERT_TRUE(LogLines::WaitFor(el::Level::Error, FailedLine("wss://localhost", Port())));
    }
    const auto stopAt = std::chrono::steady_clock::now();
    client->Stop("");
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 2s);
    EXPECT_EQ(c.start ? 1u : 0u, LogLines::Count(el::Level::Info, kStoppedLine));
    client.reset();
    EXPECT_EQ(0u, events.Items().size());
    EXPECT_EQ(0u, m_server->Snapshot().Sessions.size());
    if (c.serverAway) {
      ASSERT_TRUE(m_server->Start(m_server->Port()));
    }
  }
}

TEST_F(WebSocketClientTest, DestroyingARunningClientClosesWithNormalClosure) {
  auto client = std::make_unique<WebSocketClient>("wss://localhost", Port());
  Events events;
  Watch(*client, events);
  client->Start();
  ASSERT_TRUE(events.WaitFor("made"));
  ASSERT_TRUE(WaitForSessions(1));
  client.reset();
  EXPECT_EQ(1u, LogLines::Count(el::Level::Info, kStoppedLine));
  ASSERT_TRUE(WaitForClose(0));
  EXPECT_EQ(1000, m_server->Snapshot().Sessions[0].CloseCode);
}

TEST_F(WebSocketClientTest, StopFromAHandlerEndsTheLoopAfterTheHandler) {
  auto client = std::make_unique<WebSocketClient>("wss://localhost", Port());
  client->SetConnectionMadeHandler([](WebSocketClient& self) { self.Stop("from the handler"); });
  client->Start();
  ASSERT_TRUE(LogLines::WaitFor(el::Level::Info, kStoppedLine));
  ASSERT_TRUE(WaitForClose(0));
  const TestTlsServer::Session closed = m_server->Snapshot().Sessions[0];
  EXPECT_EQ(1000, closed.CloseCode);
  EXPECT_EQ("from the handler", closed.CloseReason);
  client.reset();
}

TEST_F(WebSocketClientTest, ReplacingTheMessageHandlerWhileFramesFlowLosesNoneAndReachesTheOldOneNoMore) {
  WebSocketClient client("wss://localhost", Port());
  std::mutex mutex;
  std::vector<int> first;
  std::vector<int> second;
  std::atomic<bool> replaced{false};
  std::atomic<int> lateCalls{0};
  // The old handler takes a while, so that the replacement comes while it runs; it must not be running
  // any more once the setter has returned.
  client.SetMessageHandler([&](WebSocketClient&, std::string_view message) {
    if (replaced) ++lateCalls;
    {
      std::lock_guard<std::mutex> lock(mutex);
      first.push_back(std::stoi(std::string(message)));
    }
    const auto busyUntil = std::chrono::steady_clock::now() + 500us;
    while (std::chrono::steady_clock::now() < busyUntil) std::this_thread::yield();
    if (replaced) ++lateCalls;
  });
  client.Start();
  ASSERT_TRUE(WaitForSessions(1));

  constexpr int kFrames = 1000;
  for (int i = 0; i < kFrames; ++i) m_server->SendText(0, std::to_string(i));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (first.size() >= 100) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::yield();
  }
  // From another thread than the loop's, while frames keep arriving.
  std::thread replacer([&] {
    client.SetMessageHandler([&](WebSocketClient&, std::string_view message) {
      std::lock_guard<std::mutex> lock(mutex);
      second.push_back(std::stoi(std::string(message)));
    });
    replaced = true;
  });
  replacer.join();

  const auto all = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return first.size() + second.size() == kFrames;
  };
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!all() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_TRUE(all());
  EXPECT_EQ(0, lateCalls.load());
  std::vector<int> joined = first;
  joined.insert(joined.end(), second.begin(), second.end());
  for (int i = 0; i < kFrames; ++i) ASSERT_EQ(i, joined[static_cast<size_t>(i)]);

  // An empty handler leaves text frames without effect; close frames are still logged.
  client.SetMessageHandler({});
  m_server->SendText(0, "dropped");
  m_server->Close(0, 1000, "");
  ASSERT_TRUE(LogLines::WaitFor(el::Level::Info, kCloseReceivedLine));
  EXPECT_EQ(kFrames, static_cast<int>(first.size() + second.size()));
  client.Stop("");
}

TEST_F(WebSocketClientTest, HandlersClearedFromAnotherThreadWhileCallbacksRun) {
  auto client = std::make_unique<WebSocketClient>("wss://localhost", Port());
  std::atomic<bool> cleared{false};
  std::atomic<int> calls{0};
  std::atomic<int> lateCalls{0};
  // Each call takes a while, so that the teardown comes while one runs.
  const auto record = [&] {
    if (cleared) ++lateCalls;
    ++calls;
    const auto busyUntil = std::chrono::steady_clock::now() + 200us;
    while (std::chrono::steady_clock::now() < busyUntil) std::this_thread::yield();
    if (cleared) ++lateCalls;
  };
  client->SetConnectionMadeHandler([&](WebSocketClient& self) {
    record();
    self.Send("hello");
  });
  client->SetConnectionLostHandler([&](WebSocketClient&) { record(); });
  client->SetMessageHandler([&](WebSocketClient&, std::string_view) { record(); });
  client->SetConnectFailedHandler([&] {
    record();
    return true;
  });
  client->Start();
  ASSERT_TRUE(WaitForSessions(1));
  for (int i = 0; i < 2000; ++i) m_server->SendText(0, "frame");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (calls < 50 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_GE(calls.load(), 50);

  // As the agent tears down: every handler emptied from its own thread, then Stop, then destruction.
  std::thread teardown([&] {
    client->SetConnectionMadeHandler({});
    client->SetConnectFailedHandler({});
    client->SetConnectionLostHandler({});
    client->SetMessageHandler({});
    cleared = true;
    client->Stop("");
    client.reset();
  });
  teardown.join();
  EXPECT_EQ(0, lateCalls.load());
  ASSERT_TRUE(WaitForClose(0));
  EXPECT_EQ(1000, m_server->Snapshot().Sessions[0].CloseCode);
}

TEST_F(WebSocketClientTest, OnlyTheFirstStartActs) {
  const std::string again = "qmz::WebSocketClient::Start() the client has been started or stopped before";
  {
    Events events;  // outlives the client, whose handlers it records
    WebSocketClient client("wss://localhost", Port());
    Watch(client, events);
    client.Start();
    client.Start();
    ASSERT_TRUE(events.WaitFor("made"));
    EXPECT_EQ(1u, LogLines::Count(el::Level::Warning, again));
    client.Stop("");
    client.Start();
    EXPECT_EQ(2u, LogLines::Count(el::Level::Warning, again));
    EXPECT_EQ(1u, LogLines::Count(el::Level::Info, kStoppedLine));
    EXPECT_EQ(1u, m_server->Snapshot().Sessions.size());
  }
  {
    WebSocketClient client("wss://localhost", Port());
    client.Stop("");
    client.Start();
    EXPECT_EQ(3u, LogLines::Count(el::Level::Warning, again));
  }
  EXPECT_EQ(1u, LogLines::Count(el::Level::Info, kStoppedLine));
  EXPECT_EQ(1u, m_server->Snapshot().Accepted);
}

TEST_F(WebSocketClientTest, AHandlerMayEmptyItself) {
  WebSocketClient client("wss://localhost", Port());
  std::atomic<int> calls{0};
  client.SetMessageHandler([&calls](WebSocketClient& self, std::string_view) {
    ++calls;
    self.SetMessageHandler({});
  });
  client.Start();
  ASSERT_TRUE(WaitForSessions(1));
  for (int i = 0; i < 5; ++i) m_server->SendText(0, "frame " + std::to_string(i));
  m_server->Close(0, 1000, "");
  ASSERT_TRUE(LogLines::WaitFor(el::Level::Info, kCloseReceivedLine));
  EXPECT_EQ(1, calls.load());
  client.Stop("");
}

}  // namespace
