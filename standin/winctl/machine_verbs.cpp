// winctl machine boot [--display :N] | machine shutdown: the machine's start and end as Windows runs them.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "core/machine/machine.h"
#include "core/services/service_control.h"
#include "core/services/service_database.h"
#include "core/sessions/session_shell.h"
#include "core/sessions/sessions.h"
#include "core/base/text.h"
#include "verbs.h"
#include "winstandin/winsvc.h"
#include "winstandin/wtsapi32.h"

namespace {

constexpr uint32_t kConsoleSession = 1;
// How long a service may take to stop after the shutdown control before its process is ended.
constexpr auto kShutdownWait = std::chrono::seconds(20);

std::string Utf8(const std::wstring& text) { return winstandin::text::ToUtf8(text); }

// Every auto-start service starts, then the console user signs in to session 1 on the display.
int Boot(const winctl::Args& args) {
  winctl::Args logon = {"logon", std::to_string(kConsoleSession)};
  if (args.size() == 2 && args[0] == "--display") {
    logon.insert(logon.end(), {"--display", args[1]});
  } else if (const char* display = std::getenv("DISPLAY"); args.empty() && display != nullptr && *display != '\0') {
    logon.insert(logon.end(), {"--display", display});
  } else if (!args.empty()) {
    return winctl::Usage("bad machine boot option");
  }
  int status = 0;
  for (const auto& name : winstandin::services::Names()) {
    const auto config = winstandin::services::Load(name);
    if (!config || config->start != SERVICE_AUTO_START) continue;
    if (winstandin::scm::Query(name).state != SERVICE_STOPPED) continue;
    if (const uint32_t error = winstandin::scm::Start(name); error != 0) {
      std::cerr << "winctl: service " << Utf8(name) << " did not start (error " << error << ")\n";
      status = 1;
    }
  }
  return winctl::RunVerb("session", logon) == 0 ? status : 1;
}

bool WaitStopped(const std::wstring& name) {
  const auto end = std::chrono::steady_clock::now() + kShutdownWait;
  while (winstandin::scm::Query(name).state != SERVICE_STOPPED) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Running services that accept it get the shutdown control and a while to stop; then every session's
// processes end and its user leaves it.
int Shutdown() {
  for (const auto& name : winstandin::scm::KnownServices()) {
    const auto status = winstandin::scm::Query(name);
    if (status.state == SERVICE_STOPPED) continue;
    if ((status.controlsAccepted & SERVICE_ACCEPT_SHUTDOWN) != 0) {
      winstandin::scm::Status after;
      winstandin::scm::Deliver(name, SERVICE_CONTROL_SHUTDOWN, 0, 0, winstandin::scm::Sender::Manager, &after);
    }
    if (!WaitStopped(name)) {
      std::cerr << "winctl: service " << Utf8(name) << " did not stop; its process is ended\n";
      if (const pid_t pid = winstandin::scm::ProcessOf(name); pid > 0) ::kill(pid, SIGKILL);
    }
  }
  for (const auto& session : winstandin::sessions::Load().sessions) {
    if (session.id == 0) continue;
    winstandin::session_shell::EndProcesses(session.id);
  }
  winstandin::machine::Lock lock("sessions");
  auto table = winstandin::sessions::Load();
  for (auto& session : table.sessions) {
    if (session.id != 0) session.user.clear();
  }
  return winstandin::sessions::Save(table) ? 0 : 1;
}

int Machine(const winctl::Args& args) {
  if (!args.empty() && args[0] == "boot") return Boot(winctl::Args(args.begin() + 1, args.end()));
  if (args.size() == 1 && args[0] == "shutdown") return Shutdown();
  return winctl::Usage("bad machine command");
}

winctl::VerbRegistration g_machine("machine", "machine boot [--display :N] | machine shutdown", Machine);

}  // namespace
