/*
 * Brings up the processes a benchmark measures: a service host installed into a folder with its
 * TLS files, the agent running in console session 1, and a bare TLS server, each with WebSocket
 * clients attached. Start runs the steps in order and stops at the first failure, leaving a reason
 * in error. The agent step reads the certificate that the service step installed. The destructor
 * closes clients before their servers, stops the agent before the service, and finally closes the
 * X display opened by the constructor.
 */
#include "system_under_test.h"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include <juce_gui_basics/juce_gui_basics.h>

#include "Common/channel_message.h"
#include "PivaloAgent/Source/osd_window.h"
#include "support/server_test_support.h"
#include "support/test_certificates.h"
#include "support/text_files.h"

#include <X11/Xlib.h>  // last: its macros clash with names above

namespace qmz::benchmarks {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::WebSocketTestClient;

using qmz::testing::ReadText;

namespace {

// Fixed port that NewServiceClient dials; the service start-up error message names the same
// number.
constexpr uint16_t kServicePort = 6262;

// Connects and greets; the client once the service has answered the greeting.
std::unique_ptr<WebSocketTestClient> GreetedClient(uint16_t port, const std::string& certificate) {
  auto client = std::make_unique<WebSocketTestClient>();
  if (!client->Connect(port, certificate) ||
      !client->SendText(ChannelMessage(ChannelCommand::Hello, "benchmark").ToJson().toStdString())) {
    return nullptr;
  }
  // Waits at most 5 s for the first frame. A missing frame, or a reply that is not HelloReply,
  // yields nullptr and drops the connection.
  const auto reply = client->NextFrame(5s);
  if (!reply || ChannelMessage::FromJson(reply->Payload).Command != static_cast<int>(ChannelCommand::HelloReply)) {
    return nullptr;
  }
  return client;
}

}  // namespace

bool InstallService(const fs::path& folder) {
  // One error_code serves both calls, and a successful copy clears it, so only the copy's outcome
  // is tested; ProvisionTls runs only when the copy worked.
  std::error_code error;
  fs::create_directories(folder, error);
  fs::copy_file(SERVICE_HOST_PATH, folder / "service_host", fs::copy_options::overwrite_existing, error);
  return !error && testing::ProvisionTls(folder);
}

// The stamp file is the host's only argument. TMPDIR sends the service's temporary files to temp,
// where StartServiceAndGreet later reads Pivalo/PivaloService.log.
std::unique_ptr<ChildProcess> StartService(const fs::path& folder, const fs::path& temp, const fs::path& stampFile) {
  return std::make_unique<ChildProcess>(std::vector<std::string>{(folder / "service_host").string(), stampFile.string()},
                                        std::vector<std::string>{"TMPDIR=" + temp.string()});
}

// XOpenDisplay(nullptr) uses the DISPLAY environment variable; a null result is reported by Start
// rather than here.
SystemUnderTest::SystemUnderTest() : m_display(XOpenDisplay(nullptr)) {}

SystemUnderTest::~SystemUnderTest() {
  // Clients are reset before the servers they are connected to. The agent gets SIGINT and up to 5
  // s to exit before it is dropped and the service is reset.
  m_bareAgentClient.reset();
  m_bareClient.reset();
  m_serviceClient.reset();
  m_bareServer.reset();
  if (m_agent) {
    m_agent->Signal(SIGINT);  // JUCE's quit on Linux
    m_agent->WaitForExit(5s);
    m_agent.reset();
  }
  m_service.reset();
  if (m_display != nullptr) XCloseDisplay(m_display);
}

bool SystemUnderTest::Start(std::string* error) {
  if (m_display == nullptr) {
    *error = "no X display";
    return false;
  }
  const auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay();
  if (display == nullptr) {
    *error = "JUCE sees no display";
    return false;
  }
  m_osdBounds = OSDWindowBounds(display->userArea);
  // The && chain short-circuits, so the agent is started only after the service answered, and the
  // bare server only after the agent connected.
  return StartServiceAndGreet(error) && StartAgent(error) && StartBareServer(error);
}

fs::path SystemUnderTest::PictureFile(const std::string& name) const { return m_agentInstallation.AssetsFolder() / name; }

juce::Image SystemUnderTest::Picture(const std::string& name) const {
  return juce::ImageFileFormat::loadFrom(juce::File(PictureFile(name).string()));
}

juce::Point<int> SystemUnderTest::PictureOrigin(const juce::Image& picture, juce::Rectangle<int> bounds) {
  // Centres the picture horizontally and aligns it to the bottom edge. With bounds x 100, width
  // 400, bottom 300 and a 200×50 picture, the origin is (200, 250).
  return {bounds.getX() + (bounds.getWidth() - picture.getWidth()) / 2, bounds.getBottom() - picture.getHeight()};
}

bool SystemUnderTest::StartServiceAndGreet(std::string* error) {
  if (!InstallService(m_serviceFolder)) {
    *error = "the service could not be installed in " + m_serviceFolder.string();
    return false;
  }
  m_service = StartService(m_serviceFolder, m_serviceTemp.Path(), ListenerStampFile());
  if (!m_service->Started()) {
    *error = "the service did not start";
    return false;
  }
  m_serviceCertificate = m_serviceFolder / "server_crt.pem";
  // Retries a fresh greeted client every 50 ms for up to 20 s. It also stops early once the
  // service process has exited, so a crashed service does not use up the whole wait.
  agente2e::PollUntil(
      [&] {
        m_serviceClient = NewServiceClient();
        return m_serviceClient != nullptr || m_service->WaitForExit(0ms).has_value();
      },
      20s, 50ms);
  if (m_serviceClient == nullptr) {
    *error = "the service does not answer a greeting on port 6262; its log:\n" +
             ReadText(m_serviceTemp.Path() / "Pivalo" / "PivaloService.log");
    return false;
  }
  return true;
}

bool SystemUnderTest::StartAgent(std::string* error) {
  // The console user signs in: keys typed at the sign-in screen reach no hook of the user's desktop.
  if (m_machine.Winctl("session logon 1") != 0) {
    *error = "the console user could not sign in";
    return false;
  }
  if (!m_agentInstallation.WriteServerCertificate(ReadText(m_serviceFolder / "server_crt.pem"))) {
    *error = "the agent's installation has no certificate";
    return false;
  }
  m_agent = std::make_unique<agente2e::AgentProcess>(m_agentInstallation, std::vector<std::string>{});
  if (!m_agent->Started() || !m_agent->WaitForLog("User session id: 1", 20s) ||
      !m_agent->WaitForLog("qmz::VanticUserProcess::OnWebSocketConnectionMade()", 20s)) {
    // A zero wait only checks whether the agent has already ended; the exit code, if any, goes
    // into the message.
    const auto exitCode = m_agent->WaitForExit(0ms);
    *error = "the agent did not come up and connect" +
             (exitCode ? "; it ended with exit code " + std::to_string(*exitCode) +
                             " (a second instance of the agent on this machine ends at once)"
                       : std::string()) +
             "; its log:\n" + m_agent->Log();
    return false;
  }
  return true;
}

bool SystemUnderTest::StartBareServer(std::string* error) {
  const testing::TestCertificate tls = testing::MakeTestCertificate();
  m_bareCertificate = m_bareFolder.Path() / "crt.pem";
  const std::string certificate = m_bareCertificate.string();
  const std::string key = (m_bareFolder.Path() / "key.pem").string();
  if (!testing::WriteTextFile(certificate, tls.CertificatePem) || !testing::WriteTextFile(key, tls.PrivateKeyPem)) {
    *error = "cannot write the bare server's TLS files";
    return false;
  }
  m_bareServer = std::make_unique<ChildProcess>(std::vector<std::string>{BARE_TLS_SERVER_PATH, certificate, key, BareStampFile().string()},
                                                std::vector<std::string>{}, true);
  // The bare server announces its listening port as its first output line; this waits up to 10 s
  // for it.
  const auto port = m_bareServer->ReadLine(10s);
  if (!port) {
    *error = "the bare TLS server did not start";
    return false;
  }
  m_barePort = static_cast<uint16_t>(std::stoi(*port));
  // The bare server writes to its connections in the order they came: the one in the agent's place first,
  // so that it does not favour the client measured (the service's order is not the connections'). It
  // reads nothing, as the agent does not while the pushes are measured.
  m_bareAgentClient = std::make_unique<WebSocketTestClient>();
  // This connection is opened before NewBareClient so that it is the first in the server's order.
  // Its failure is checked only after both connections are attempted.
  const bool agentPlace = m_bareAgentClient->Connect(m_barePort, m_bareCertificate.string(), "/", false);
  m_bareClient = NewBareClient();
  if (m_bareClient == nullptr || !agentPlace) {
    *error = "no connection to the bare TLS server";
    return false;
  }
  return true;
}

std::unique_ptr<WebSocketTestClient> SystemUnderTest::NewServiceClient() const {
  return GreetedClient(kServicePort, m_serviceCertificate.string());
}

std::unique_ptr<WebSocketTestClient> SystemUnderTest::NewBareClient() const {
  auto client = std::make_unique<WebSocketTestClient>();
  if (!client->Connect(m_barePort, m_bareCertificate.string())) return nullptr;
  return client;
}

void DropArrivedFrames(WebSocketTestClient& client) {
  // NextFrame(0ms) returns nothing once no frame is queued, which ends the loop; frames are
  // discarded unread.
  while (client.NextFrame(0ms)) {
  }
}

}  // namespace qmz::benchmarks
