// Latency of one firmware event, from the firmware watcher's OnEvent to the frame read by a greeted
// client over TLS on loopback, beside a bare TLS WebSocket echo round trip (a plain Beast server) on
// the same machine in the same run. Prints the ratio of the two mean latencies.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "Common/channel_message.h"
#include "Common/logging.h"
#include "Common/scope_guards.h"
#include "Platform/com_api.h"
#include "server_test_support.h"
#include "support/websocket_test_client.h"
#include "testing/firmware.h"
#include "testing/scoped_machine.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using qmz::testing::WebSocketTestClient;

std::string g_certificate;
std::string g_passPhrase;
double g_eventSeconds = 0;
double g_echoSeconds = 0;

// A bare echo server: one TLS WebSocket connection at a time on its own thread, synchronous Beast.
class EchoServer {
 public:
  EchoServer() : m_tls(asio::ssl::context::tls_server), m_acceptor(m_io, {asio::ip::make_address("127.0.0.1"), 0}) {
    const auto folder = qmz::testing::ExecutableFolder();
    m_tls.set_password_callback([](size_t, asio::ssl::context::password_purpose) { return g_passPhrase; });
    m_tls.use_certificate_chain_file((folder / "server_crt.pem").string());
    m_tls.use_private_key_file((folder / "server_key.pem").string(), asio::ssl::context::pem);
    m_thread = std::thread([this] { Serve(); });
  }
  ~EchoServer() {
    boost::system::error_code ignored;
    m_acceptor.close(ignored);
    m_thread.join();
  }
  uint16_t Port() const { return m_acceptor.local_endpoint().port(); }

 private:
  void Serve() {
    boost::system::error_code error;
    asio::ip::tcp::socket socket(m_io);
    m_acceptor.accept(socket, error);
    if (error) return;
    websocket::stream<beast::ssl_stream<asio::ip::tcp::socket>> ws(std::move(socket), m_tls);
    ws.next_layer().handshake(asio::ssl::stream_base::server, error);
    if (!error) ws.accept(error);
    beast::flat_buffer buffer;
    while (!error) {
      ws.read(buffer, error);
      if (error) break;
      ws.text(ws.got_text());
      ws.write(buffer.data(), error);
      buffer.consume(buffer.size());
    }
  }

  asio::io_context m_io;
  asio::ssl::context m_tls;
  asio::ip::tcp::acceptor m_acceptor;
  std::thread m_thread;
};

void BM_FirmwareEventToClientFrame(benchmark::State& state) {
  qmz::PivaloService service;
  qmz::PivaloServiceTestAccess::SetWmiEvent(service, std::make_unique<qmz::VeltraWMIEvent>());
  qmz::VeltraWMIEvent* watcher = qmz::PivaloServiceTestAccess::WmiEvent(service);
  watcher->AddListener(&service);
  qmz::testing::CapturedLog::Install();
  qmz::PivaloServiceTestAccess::StartWebSocketServer(service);
  qmz::CleanupGuard stopServer([&service] {  // on every way out: the thread must end before the service
    qmz::PivaloServiceTestAccess::StopWebSocketServer(service);
    qmz::PivaloServiceTestAccess::WaitForServerThreadExit(service, 3000);
  });
  WebSocketTestClient client;
  if (!qmz::testing::CapturedLog::WaitFor("Listening on port: 6262")) {
    std::string log;
    for (const auto& message : qmz::testing::CapturedLog::Messages()) log += message + "\n";
    state.SkipWithError(("the service does not listen on port 6262; its log:\n" + log).c_str());
    return;
  }
  if (!client.Connect(6262, g_certificate) ||
      !client.SendText(qmz::ChannelMessage(qmz::ChannelCommand::Hello, "b").ToJson().toStdString()) ||
      !client.NextFrame()) {
    state.SkipWithError("no greeted connection to the service");
    return;
  }
  std::vector<uint8_t> report(32, 0);
  report[0] = 48;  // fan status, data in byte 30
  report[30] = 1;
  IWbemClassObject* event = winstandin::testing::MakeFirmwareEventObject(report);
  const std::string expected = qmz::ChannelMessage(qmz::ChannelCommand::FanChanged, "1").ToJson().toStdString();
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    watcher->OnEvent(1, &event);
    auto frame = client.NextFrame();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!frame || frame->Payload != expected) {
      state.SkipWithError("the event did not arrive as its broadcast");
      break;
    }
  }
  event->Release();
  if (state.iterations() > 0) g_eventSeconds = total / static_cast<double>(state.iterations());
}

void BM_BareTlsWebSocketEchoRoundTrip(benchmark::State& state) {
  EchoServer server;
  WebSocketTestClient client;
  if (!client.Connect(server.Port(), g_certificate)) {
    state.SkipWithError("no connection to the echo server");
    return;
  }
  const std::string message = qmz::ChannelMessage(qmz::ChannelCommand::FanChanged, "1").ToJson().toStdString();
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    client.SendText(message);
    auto frame = client.NextFrame();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!frame || frame->Payload != message) {
      state.SkipWithError("no echo");
      break;
    }
  }
  if (state.iterations() > 0) g_echoSeconds = total / static_cast<double>(state.iterations());
  client.Close(1000);
}

BENCHMARK(BM_FirmwareEventToClientFrame)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareTlsWebSocketEchoRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  winstandin::testing::ScopedMachine machine;
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 1;
  el::Loggers::setVerboseLevel(0);
  el::Configurations quiet;
  quiet.setToDefault();
  quiet.set(el::Level::Global, el::ConfigurationType::ToStandardOutput, "false");
  el::Loggers::reconfigureAllLoggers(quiet);
  if (!qmz::testing::ProvisionTls(qmz::testing::ExecutableFolder())) {
    std::fprintf(stderr, "cannot provision the TLS files\n");
    return 1;
  }
  g_certificate = (qmz::testing::ExecutableFolder() / "server_crt.pem").string();
  g_passPhrase = qmz::testing::ProvisionedPassPhrase();

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  CoUninitialize();
  if (g_eventSeconds <= 0 || g_echoSeconds <= 0) {
    std::fprintf(stderr, "a benchmark did not run\n");
    return 1;
  }
  std::printf("firmware event to client frame: %.1f us; bare TLS WebSocket echo round trip: %.1f us; ratio %.2f\n",
              g_eventSeconds * 1e6, g_echoSeconds * 1e6, g_eventSeconds / g_echoSeconds);
  return 0;
}
