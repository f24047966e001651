// The TLS WebSocket server on its own, on an ephemeral loopback port, with behaviours made by the tests.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <openssl/ssl.h>

#include "PivaloService/Source/websocket_server_app.h"
#include "support/server_test_support.h"
#include "support/process_resources.h"
#include "support/websocket_test_client.h"
#include "testing/scoped_machine.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using qmz::WebSocketBehavior;
using qmz::WebSocketConnection;
using qmz::WebSocketOpCode;
using qmz::WebSocketServerApp;
using qmz::testing::CapturedLog;
using qmz::testing::WebSocketTestClient;
using namespace std::chrono_literals;

// The TCP_NODELAY setting of each socket of this process that the server accepted on the port: its local
// port is the port and it has a peer.
std::vector<int> NoDelayOfAcceptedSockets(uint16_t port) {
  std::vector<int> settings;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in local{}, peer{};
    socklen_t localSize = sizeof(local), peerSize = sizeof(peer);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 || local.sin_family != AF_INET ||
        ntohs(local.sin_port) != port || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0) {
      continue;
    }
    int noDelay = -1;
    socklen_t size = sizeof(noDelay);
    if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &size) != 0) noDelay = -1;
    settings.push_back(noDelay);
  }
  return settings;
}

struct CloseRecord {
  int Code;
  std::string Reason;
};

class WebSocketServerAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CapturedLog::Install();
    m_folder = machine.Root() / "install";
    fs::create_directories(m_folder);
    ASSERT_TRUE(qmz::testing::ProvisionTls(m_folder));
    m_passPhrase = qmz::testing::ProvisionedPassPhrase();
    ASSERT_EQ(15u, m_passPhrase.size());
  }

  void TearDown() override {
    StopLoop();
    for (const auto& message : CapturedLog::Messages()) {
      EXPECT_EQ(std::string::npos, message.find(m_passPhrase)) << message;
    }
  }

  qmz::SocketContextOptions Options() const {
    return {(m_folder / "server_key.pem").string(), (m_folder / "server_crt.pem").string(), m_passPhrase};
  }

  std::string Certificate() const { return (m_folder / "server_crt.pem").string(); }

  // A behaviour that echoes every message and records opens, drains and closes.
  WebSocketBehavior EchoBehavior() {
    WebSocketBehavior behavior;
    behavior.Open = [this](WebSocketConnection*) { ++m_opens; };
    behavior.Message = [](WebSocketConnection* ws, std::string_view message, WebSocketOpCode opCode) {
      ws->Send(message, opCode);
    };
    behavior.Drain = [this](WebSocketConnection*) { ++m_drains; };
    behavior.Close = [this](WebSocketConnection*, int code, std::string_view reason) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_closes.push_back({code, std::string(reason)});
      m_closed.notify_all();
    };
    return behavior;
  }

  // Makes the app, listens on an ephemeral port of the hosts and runs the loop on a thread; the port, or 0.
  uint16_t Serve(WebSocketBehavior behavior, const std::vector<std::string>& hosts = {"127.0.0.1"}) {
    m_app = std::make_unique<WebSocketServerApp>(m_loop, Options());
    m_app->WebSocket(std::move(behavior));
    uint16_t port = 0;
    m_app->Listen(hosts, 0, [&port](asio::ip::tcp::acceptor* listenSocket) {
      if (listenSocket != nullptr) port = listenSocket->local_endpoint().port();
    });
    m_loopThread = std::thread([this] { m_loop.run(); });
    return port;
  }

  // Runs a function on the loop thread and waits for it.
  template <typename F>
  auto OnLoop(F function) -> decltype(function()) {
    std::packaged_task<decltype(function())()> task(std::move(function));
    auto result = task.get_future();
    asio::post(m_loop, [&task] { task(); });
    return result.get();
  }

  // Closes the app on the loop; true when the loop then returned within the time.
  bool CloseAndWaitForLoopEnd(std::chrono::milliseconds timeout = 5s) {
    std::promise<void> ended;
    auto endedFuture = ended.get_future();
    asio::post(m_loop, [this] { m_app->Close(); });
    std::thread waiter([this, &ended] {
      if (m_loopThread.joinable()) m_loopThread.join();
      ended.set_value();
    });
    const bool ok = endedFuture.wait_for(timeout) == std::future_status::ready;
    if (!ok) m_loop.stop();
    waiter.join();
    return ok;
  }

  void StopLoop() {
    if (m_loopThread.joinable()) {
      m_loop.stop();
      m_loopThread.join();
    }
    m_app.reset();
  }

  bool WaitForCloses(size_t count, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_closed.wait_for(lock, timeout, [&] { return m_closes.size() >= count; });
  }

  std::vector<CloseRecord> Closes() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_closes;
  }

  winstandin::testing::ScopedMachine machine;
  asio::io_context m_loop{1};
  std::unique_ptr<WebSocketServerApp> m_app;
  std::thread m_loopThread;
  fs::path m_folder;
  std::string m_passPhrase;
  std::atomic<int> m_opens{0};
  std::atomic<int> m_drains{0};
  std::mutex m_mutex;
  std::condition_variable m_closed;
  std::vector<CloseRecord> m_closes;
};

TEST_F(WebSocketServerAppTest, UnusableKeyOrCertificateGivesNoContextAndNoListener) {
  // A certificate of another key, made in a folder of its own.
  const fs::path other = machine.Root() / "other";
  fs::create_directories(other);
  const std::string passPhrase = m_passPhrase;
  ASSERT_TRUE(qmz::testing::ProvisionTls(other));
  const std::string otherPassPhrase = qmz::testing::ProvisionedPassPhrase();
  const std::string key = (m_folder / "server_key.pem").string();
  const std::string certificate = (m_folder / "server_crt.pem").string();

  struct Case {
    const char* name;
    qmz::SocketContextOptions options;
  } cases[] = {
      {"wrong pass phrase", {key, certificate, "0123456789abcde"}},
      {"empty pass phrase", {key, certificate, ""}},
      {"pass phrase of another key", {key, certificate, otherPassPhrase}},
      {"no key file", {(m_folder / "missing.pem").string(), certificate, passPhrase}},
      {"no certificate file", {key, (m_folder / "missing.pem").string(), passPhrase}},
      {"certificate of another key", {key, (other / "server_crt.pem").string(), passPhrase}},
  };
  for (const auto& c : cases) {
    CapturedLog::Clear();
    asio::io_context loop;
    WebSocketServerApp app(loop, c.options);
    EXPECT_FALSE(app.HasHttpContext()) << c.name;
    int calls = 0;
    asio::ip::tcp::acceptor* given = reinterpret_cast<asio::ip::tcp::acceptor*>(1);
    app.Listen({"127.0.0.1"}, 0, [&](asio::ip::tcp::acceptor* listenSocket) {
      ++calls;
      given = listenSocket;
    });
    EXPECT_EQ(1, calls) << c.name;
    EXPECT_EQ(nullptr, given) << c.name;
    EXPECT_EQ(0u, loop.run()) << c.name;  // nothing to wait for: the loop returns at once
    EXPECT_EQ(1u, CapturedLog::Count("qmz::WebSocketServerApp::WebSocketServerApp() cannot load the TLS "
                                     "certificate or private key"))
        << c.name;
    for (const auto& message : CapturedLog::Messages()) {
      EXPECT_EQ(std::string::npos, message.find(otherPassPhrase)) << message;
    }
  }
  m_passPhrase = passPhrase;
}

TEST_F(WebSocketServerAppTest, EveryPathIsUpgraded) {
  const uint16_t port = Serve(EchoBehavior());
  ASSERT_NE(0, port);
  for (const char* path : {"/", "/agent", "/a/b/c?x=1&y=2", "/%20"}) {
    WebSocketTestClient client;
    std::string error;
    ASSERT_TRUE(client.Connect(port, Certificate(), path, true, &error)) << path << ": " << error;
    ASSERT_TRUE(client.SendText(std::string("text on ") + path));
    auto text = client.NextFrame();
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->Text);
    EXPECT_EQ(std::string("text on ") + path, text->Payload);
    ASSERT_TRUE(client.SendBinary(std::string("\x00\x01\x02", 3)));
    auto binary = client.NextFrame();
    ASSERT_TRUE(binary);
    EXPECT_FALSE(binary->Text);
    EXPECT_EQ(std::string("\x00\x01\x02", 3), binary->Payload);
  }
  EXPECT_EQ(4, m_opens.load());
}

// The hosts share one port (the first one's, when 0 was asked for). A host whose address this machine does
// not have (here documentation addresses, as a machine without IPv6 lacks ::1) is left out; with no host
// left, nothing listens.
TEST_F(WebSocketServerAppTest, HostsShareThePortAndAnAddressThisMachineLacksIsLeftOut) {
  const uint16_t port = Serve(EchoBehavior(), {"127.0.0.1", "192.0.2.1", "::1", "2001:db8::1"});
  ASSERT_NE(0, port);
  for (const char* address : {"127.0.0.1", "::1"}) {
    WebSocketTestClient client(address);
    std::string error;
    ASSERT_TRUE(client.Connect(port, Certificate(), "/", true, &error)) << address << ": " << error;
    ASSERT_TRUE(client.SendText(address));
    auto echo = client.NextFrame();
    ASSERT_TRUE(echo) << address;
    EXPECT_EQ(address, echo->Payload);
  }

  asio::io_context loop;
  WebSocketServerApp app(loop, Options());
  int calls = 0;
  asio::ip::tcp::acceptor* given = reinterpret_cast<asio::ip::tcp::acceptor*>(1);
  app.Listen({"192.0.2.1", "2001:db8::1"}, 0, [&](asio::ip::tcp::acceptor* listenSocket) {
    ++calls;
    given = listenSocket;
  });
  EXPECT_EQ(1, calls);
  EXPECT_EQ(nullptr, given);
  EXPECT_EQ(0u, loop.run());
}

TEST_F(WebSocketServerAppTest, AcceptWithoutFreeDescriptorsWaitsAndAcceptsOnceOneIsFree) {
  const uint16_t port = Serve(EchoBehavior());
  ASSERT_NE(0, port);
  rlimit original{};
  ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &original));

  // Another process connects while this one has no descriptor left for the accepted socket; it raises its
  // own soft limit again, which it inherited.
  rlimit exhausted = original;
  exhausted.rlim_cur = testsupport::DescriptorsInUse() + 2;  // room for the pipe to the shell below
  const std::string command =
      "ulimit -Sn 256; exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) + "; echo connected; sleep 3";
  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &exhausted));
  FILE* peer = ::popen(("bash -c '" + command + "'").c_str(), "r");
  ASSERT_NE(nullptr, peer);
  exhausted.rlim_cur = testsupport::DescriptorsInUse() + 8;
  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &exhausted));
  std::vector<int> fillers;  // every descriptor still free below the limit
  for (int fd; (fd = ::dup(0)) >= 0;) fillers.push_back(fd);
  ASSERT_EQ(EMFILE, errno);

  // The peer's connection is queued once its connect has returned (the handshake needs no accept).
  char line[16] = {};
  EXPECT_NE(nullptr, std::fgets(line, sizeof(line), peer));
  EXPECT_STREQ("connected\n", line);
  // While accepts fail, the loop waits between tries instead of spinning on the queued connection.
  const double cpuBefore = testsupport::ProcessCpuMilliseconds();
  std::this_thread::sleep_for(500ms);
  const double cpuUsed = testsupport::ProcessCpuMilliseconds() - cpuBefore;
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &original));
  EXPECT_LT(cpuUsed, 150.0);

  // With descriptors free again the server accepts and serves as before.
  WebSocketTestClient client;
  std::string error;
  ASSERT_TRUE(client.Connect(port, Certificate(), "/", true, &error)) << error;
  ASSERT_TRUE(client.SendText("after the shortage"));
  auto frame = client.NextFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ("after the shortage", frame->Payload);
  ::pclose(peer);
  EXPECT_TRUE(CloseAndWaitForLoopEnd());
}

TEST_F(WebSocketServerAppTest, OnlyTls12AndLaterAreAccepted) {
  const uint16_t port = Serve(EchoBehavior());
  ASSERT_NE(0, port);
  struct Case {
    int maxVersion;
    bool accepted;
  } cases[] = {{TLS1_VERSION, false}, {TLS1_1_VERSION, false}, {TLS1_2_VERSION, true}, {TLS1_3_VERSION, true}};
  for (const auto& c : cases) {
    asio::io_context io;
    asio::ssl::context tls(asio::ssl::context::tls_client);
    SSL_CTX_set_security_level(tls.native_handle(), 0);  // let the client offer the old versions at all
    SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_VERSION);
    SSL_CTX_set_max_proto_version(tls.native_handle(), c.maxVersion);
    tls.set_verify_mode(asio::ssl::verify_none);
    asio::ssl::stream<asio::ip::tcp::socket> stream(io, tls);
    stream.next_layer().connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    boost::system::error_code error;
    stream.handshake(asio::ssl::stream_base::client, error);
    EXPECT_EQ(c.accepted, !error) << c.maxVersion << ": " << error.message();
    if (!error) {
      EXPECT_GE(SSL_version(stream.native_handle()), TLS1_2_VERSION);
    }
  }
}

TEST_F(WebSocketServerAppTest, SubscribersOnlyAndOncePerConnection) {
  WebSocketBehavior behavior = EchoBehavior();
  behavior.Message = [](WebSocketConnection* ws, std::string_view message, WebSocketOpCode) {
    if (message == "subscribe") ws->Subscribe("topic");
    ws->Send("ok", WebSocketOpCode::Text);
  };
  const uint16_t port = Serve(std::move(behavior));
  WebSocketTestClient twice, once, never;
  for (auto* client : {&twice, &once, &never}) ASSERT_TRUE(client->Connect(port, Certificate()));
  for (auto* client : {&twice, &twice, &once}) {
    ASSERT_TRUE(client->SendText("subscribe"));
    ASSERT_TRUE(client->NextFrame());
  }
  EXPECT_EQ(2u, OnLoop([this] { return m_app->Publish("topic", "first", WebSocketOpCode::Text); }));
  EXPECT_EQ(0u, OnLoop([this] { return m_app->Publish("other", "nobody", WebSocketOpCode::Text); }));
  EXPECT_EQ(2u, OnLoop([this] { return m_app->Publish("topic", "second", WebSocketOpCode::Text); }));
  for (auto* client : {&twice, &once}) {
    auto first = client->NextFrame();
    auto second = client->NextFrame();
    ASSERT_TRUE(first && second);
    EXPECT_EQ("first", first->Payload);
    EXPECT_EQ("second", second->Payload);
  }
  // The unsubscribed connection's next frame is the answer to what it sends now.
  ASSERT_TRUE(never.SendText("hello"));
  auto answer = never.NextFrame();
  ASSERT_TRUE(answer);
  EXPECT_EQ("ok", answer->Payload);
}

// A small frame is written at once, not held back while the peer has yet to acknowledge the previous
// one: the peer of a greeting or of a broadcast may delay its acknowledgement by tens of milliseconds.
TEST_F(WebSocketServerAppTest, ConnectionsSendSmallFramesWithoutWaitingForAcknowledgements) {
  const uint16_t port = Serve(EchoBehavior());
  WebSocketTestClient first, second;
  for (auto* client : {&first, &second}) {
    ASSERT_TRUE(client->Connect(port, Certificate()));
    ASSERT_TRUE(client->SendText("x"));
    ASSERT_TRUE(client->NextFrame());
  }
  EXPECT_EQ(std::vector<int>({1, 1}), NoDelayOfAcceptedSockets(port));
}

TEST_F(WebSocketServerAppTest, PeerCloseFrameGivesItsCodeAndReason) {
  const uint16_t port = Serve(EchoBehavior());
  struct Case {
    uint16_t code;
    std::string reason;
  } cases[] = {{1000, ""}, {1001, "going away"}, {4000, "application"}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    WebSocketTestClient client;
    ASSERT_TRUE(client.Connect(port, Certificate()));
    EXPECT_TRUE(client.Close(cases[i].code, cases[i].reason));
    ASSERT_TRUE(WaitForCloses(i + 1));
    EXPECT_EQ(cases[i].code, Closes()[i].Code);
    EXPECT_EQ(cases[i].reason, Closes()[i].Reason);
  }
}

TEST_F(WebSocketServerAppTest, SilentConnectionTimesOutAfterItsPing) {
  WebSocketBehavior behavior = EchoBehavior();
  behavior.IdleTimeout = std::chrono::seconds(2);
  const uint16_t port = Serve(std::move(behavior));
  WebSocketTestClient reading, silent;
  ASSERT_TRUE(reading.Connect(port, Certificate()));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(silent.Connect(port, Certificate(), "/", false));
  ASSERT_TRUE(WaitForCloses(1, 15s));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 2s);
  EXPECT_EQ(1006, Closes()[0].Code);
  EXPECT_EQ("WebSocket timed out from inactivity", Closes()[0].Reason);
  // The connection that answered the pings is still open.
  ASSERT_TRUE(reading.SendText("still here"));
  auto echo = reading.NextFrame();
  ASSERT_TRUE(echo);
  EXPECT_EQ("still here", echo->Payload);
  EXPECT_EQ(1u, Closes().size());
  silent.StartReading();
  EXPECT_TRUE(silent.WaitClosed());
}

TEST_F(WebSocketServerAppTest, BackpressureDropsFramesAndKeepsTheConnection) {
  WebSocketBehavior behavior = EchoBehavior();
  behavior.Open = [this](WebSocketConnection* ws) {
    ws->Subscribe("all");
    ++m_opens;
  };
  const uint16_t port = Serve(std::move(behavior));
  WebSocketTestClient client;
  ASSERT_TRUE(client.Connect(port, Certificate()));
  ASSERT_TRUE(client.SendText("ready"));  // the echo shows the connection is open and subscribed
  ASSERT_TRUE(client.NextFrame());

  // Ten frames in one turn of the loop: none is written out before the next is queued, so a frame is
  // taken while no more than 65536 bytes wait, and dropped after that.
  const std::string padding(16000, 'p');
  std::vector<std::string> frames;
  for (int i = 0; i < 10; ++i) frames.push_back(std::to_string(i) + ":" + padding);
  std::vector<std::string> expected;
  size_t waiting = 0;
  for (const auto& frame : frames) {
    if (waiting > 65536) break;
    expected.push_back(frame);
    waiting += frame.size();
  }
  ASSERT_LT(expected.size(), frames.size());
  const auto taken = OnLoop([&] {
    std::vector<size_t> result;
    for (const auto& frame : frames) result.push_back(m_app->Publish("all", frame, WebSocketOpCode::Text));
    return result;
  });
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(i < expected.size() ? 1u : 0u, taken[i]) << i;

  for (const auto& frame : expected) {
    auto received = client.NextFrame();
    ASSERT_TRUE(received);
    EXPECT_EQ(frame.substr(0, 2), received->Payload.substr(0, 2));
    EXPECT_EQ(frame, received->Payload);
  }
  // Written out: the drain handler ran once, and the connection still takes frames.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (m_drains.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(1, m_drains.load());
  EXPECT_EQ(1u, OnLoop([this] { return m_app->Publish("all", "after", WebSocketOpCode::Text); }));
  auto after = client.NextFrame();
  ASSERT_TRUE(after);
  EXPECT_EQ("after", after->Payload);
  EXPECT_TRUE(Closes().empty());
}

TEST_F(WebSocketServerAppTest, CloseEndsEveryConnectionAndTheLoop) {
  const uint16_t port = Serve(EchoBehavior());
  WebSocketTestClient first, second;
  ASSERT_TRUE(first.Connect(port, Certificate()));
  ASSERT_TRUE(second.Connect(port, Certificate()));
  for (auto* client : {&first, &second}) {  // both upgraded on the server's side
    ASSERT_TRUE(client->SendText("x"));
    ASSERT_TRUE(client->NextFrame());
  }
  // A connection that never starts its TLS handshake.
  asio::io_context io;
  asio::ip::tcp::socket raw(io);
  raw.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));

  ASSERT_TRUE(CloseAndWaitForLoopEnd());
  ASSERT_TRUE(WaitForCloses(2));
  const auto closes = Closes();
  ASSERT_EQ(2u, closes.size());  // the raw connection was never a WebSocket one
  for (const auto& close : closes) {
    EXPECT_EQ(1006, close.Code);
    EXPECT_EQ("", close.Reason);
  }
  for (auto* client : {&first, &second}) {
    auto closed = client->WaitClosed();
    ASSERT_TRUE(closed);
    EXPECT_NE(boost::beast::websocket::error::closed, closed->Error);  // no close frame was sent
  }
  char byte = 0;
  boost::system::error_code error;
  asio::read(raw, asio::buffer(&byte, 1), error);
  EXPECT_TRUE(error == asio::error::eof || error == asio::error::connection_reset) << error.message();
  // Nothing listens any more.
  WebSocketTestClient late;
  EXPECT_FALSE(late.Connect(port, Certificate()));
}

}  // namespace
