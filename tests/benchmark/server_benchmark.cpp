// One-way push latency in one process: a firmware event from the firmware watcher's OnEvent to the frame
// read by a greeted client over TLS on loopback, beside a bare Beast TLS WebSocket server whose Push
// hands its loop the same frame, in the same run. Prints the ratio of the two mean latencies. A benchmark
// that did not measure fails the run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "Common/channel_message.h"
#include "Common/logging.h"
#include "Common/scope_guards.h"
#include "Platform/com_api.h"
#include "bare_push_server.h"
#include "support/server_test_support.h"
#include "support/test_certificates.h"
#include "support/websocket_test_client.h"
#include "testing/firmware.h"
#include "testing/scoped_machine.h"

namespace {

using qmz::testing::WebSocketTestClient;

std::string g_certificate;
double g_eventSeconds = 0;
double g_bareSeconds = 0;
bool g_failed = false;

void Fail(benchmark::State& state, const std::string& why) {
  g_failed = true;
  state.SkipWithError(why.c_str());
}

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
    Fail(state, "the service does not listen on port 6262; its log:\n" + log);
    return;
  }
  if (!client.Connect(6262, g_certificate) ||
      !client.SendText(qmz::ChannelMessage(qmz::ChannelCommand::Hello, "b").ToJson().toStdString()) ||
      !client.NextFrame()) {
    Fail(state, "no greeted connection to the service");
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
      Fail(state, "the event did not arrive as its broadcast");
      break;
    }
  }
  event->Release();
  if (!state.error_occurred()) g_eventSeconds = total / static_cast<double>(state.iterations());
}

void BM_BareServerPushToClientFrame(benchmark::State& state) {
  const qmz::testing::TestCertificate tls = qmz::testing::MakeTestCertificate();
  const auto certificate = qmz::testing::ExecutableFolder() / "bare_crt.pem";
  if (!qmz::testing::WriteTextFile(certificate.string(), tls.CertificatePem)) {
    Fail(state, "cannot write the bare server's certificate");
    return;
  }
  qmz::benchmarks::BarePushServer server(tls.CertificatePem, tls.PrivateKeyPem);
  WebSocketTestClient client;
  if (!client.Connect(server.Port(), certificate.string())) {
    Fail(state, "no connection to the bare server");
    return;
  }
  const std::string message = qmz::ChannelMessage(qmz::ChannelCommand::FanChanged, "1").ToJson().toStdString();
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    server.Push(message);
    auto frame = client.NextFrame();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!frame || frame->Payload != message) {
      Fail(state, "the bare server's frame did not arrive");
      break;
    }
  }
  if (!state.error_occurred()) g_bareSeconds = total / static_cast<double>(state.iterations());
  client.Close(1000);
}

BENCHMARK(BM_FirmwareEventToClientFrame)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareServerPushToClientFrame)->UseRealTime()->Unit(benchmark::kMicrosecond);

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

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  CoUninitialize();
  if (g_failed || g_eventSeconds <= 0 || g_bareSeconds <= 0) {
    std::fprintf(stderr, "a benchmark did not measure\n");
    return 1;
  }
  std::printf("firmware event to client frame: %.1f us; bare TLS WebSocket server push to client frame: %.1f us; "
              "ratio %.2f\n",
              g_eventSeconds * 1e6, g_bareSeconds * 1e6, g_eventSeconds / g_bareSeconds);
  return 0;
}
