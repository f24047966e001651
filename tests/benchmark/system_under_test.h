// The system on a stand-in machine for the benchmarks: the service and the agent as real processes on
// the X display, the bare TLS server beside them, a greeted client of each server (and one more of the
// bare server in the agent's place), and an X connection of the benchmark's own.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <juce_graphics/juce_graphics.h>

#include "support/child_process.h"
#include "support/agent_process.h"
#include "support/websocket_test_client.h"
#include "testing/scoped_machine.h"

typedef struct _XDisplay Display;  // Xlib's, without its macros

namespace qmz::benchmarks {

using qmz::testing::ChildProcess;

// "The service": the folder it is installed in and its start. Its program is service_host, the service
// object hosted on its own, which stamps each listener operation into the stamp file.
bool InstallService(const std::filesystem::path& folder);
std::unique_ptr<ChildProcess> StartService(const std::filesystem::path& folder, const std::filesystem::path& temp,
                                           const std::filesystem::path& stampFile);

class SystemUnderTest {
 public:
  SystemUnderTest();
  ~SystemUnderTest();
  SystemUnderTest(const SystemUnderTest&) = delete;
  SystemUnderTest& operator=(const SystemUnderTest&) = delete;

  // Starts every part and waits until each answers; false with the reason in *error.
  bool Start(std::string* error);

  const winstandin::testing::ScopedMachine& Machine() const { return m_machine; }
  Display* XDisplay() const { return m_display; }
  juce::Rectangle<int> OsdBounds() const { return m_osdBounds; }
  std::filesystem::path PictureFile(const std::string& name) const;
  juce::Image Picture(const std::string& name) const;
  // Where the agent draws the picture: centred on the bottom edge of the bounds.
  static juce::Point<int> PictureOrigin(const juce::Image& picture, juce::Rectangle<int> bounds);

  pid_t ServicePid() const { return m_service->Pid(); }
  pid_t AgentPid() const { return m_agent->Pid(); }
  pid_t BareServerPid() const { return m_bareServer->Pid(); }
  testing::WebSocketTestClient& ServiceClient() { return *m_serviceClient; }
  testing::WebSocketTestClient& BareClient() { return *m_bareClient; }
  // Another client of each server: greeted by the service, connected to the bare server; null on failure.
  std::unique_ptr<testing::WebSocketTestClient> NewServiceClient() const;
  std::unique_ptr<testing::WebSocketTestClient> NewBareClient() const;
  // Where the service stamps its listener operations (see service_host), and the bare server its pushes.
  std::filesystem::path ListenerStampFile() const { return m_serviceTemp.Path() / "listener_stamps"; }
  std::filesystem::path BareStampFile() const { return m_bareFolder.Path() / "push_stamps"; }
  // Has the bare server push the text as one frame to its clients.
  bool PushBare(const std::string& text) { return m_bareServer->Write(std::to_string(text.size()) + "\n" + text); }
  std::string AgentLog() const { return m_agent->Log(); }

 private:
  bool StartServiceAndGreet(std::string* error);
  bool StartAgent(std::string* error);
  bool StartBareServer(std::string* error);

  winstandin::testing::ScopedMachine m_machine;
  // Where the installer puts the service: the machine's C:\Program Files\QMZ\Pivalo.
  std::filesystem::path m_serviceFolder = m_machine.Root() / "Program Files" / "QMZ" / "Pivalo";
  agente2e::TempFolder m_serviceTemp{"pivalo-bench-service-tmp"};
  agente2e::AgentInstallation m_agentInstallation;
  agente2e::TempFolder m_bareFolder{"pivalo-bench-bare"};
  std::filesystem::path m_serviceCertificate;
  std::filesystem::path m_bareCertificate;
  std::unique_ptr<ChildProcess> m_service;
  std::unique_ptr<agente2e::AgentProcess> m_agent;
  std::unique_ptr<ChildProcess> m_bareServer;
  std::unique_ptr<testing::WebSocketTestClient> m_serviceClient;
  std::unique_ptr<testing::WebSocketTestClient> m_bareClient;
  // In the agent's place: the service pushes to its agent too, so the bare server has as many connections;
  // it reads no frame.
  std::unique_ptr<testing::WebSocketTestClient> m_bareAgentClient;
  uint16_t m_barePort = 0;
  Display* m_display = nullptr;
  juce::Rectangle<int> m_osdBounds;
};

// The next frames that have already arrived at the client are dropped.
void DropArrivedFrames(testing::WebSocketTestClient& client);

}  // namespace qmz::benchmarks
