// winctl machine boot [--display :N] | machine shutdown: the machine's start and end as Windows runs them;
// winctl machine events: the System event log.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/machine/clock.h"
#include "core/machine/event_log.h"
#include "core/machine/machine.h"
#include "core/registry/registry_store.h"
#include "core/processes/process_list.h"
#include "core/services/service_control.h"
#include "core/services/service_database.h"
#include "core/sessions/session_shell.h"
#include "core/sessions/sessions.h"
#include "core/base/text.h"
#include "verbs.h"
#include "winstandin/winreg.h"
#include "winstandin/winsvc.h"
#include "winstandin/wtsapi32.h"

namespace {

// Where Windows keeps how long the services together may take to stop after the shutdown control before
// their processes end (text, in milliseconds), and its value on the client editions.
constexpr const wchar_t* kControlKey = L"SYSTEM\\CurrentControlSet\\Control";
constexpr const wchar_t* kServiceKillWaitValue = L"WaitToKillServiceTimeout";
constexpr uint32_t kDefaultServiceKillWaitMs = 5000;
// How long an ended service process may take to be gone.
constexpr auto kEndWait = std::chrono::seconds(2);

std::string Utf8(const std::wstring& text) { return winstandin::text::ToUtf8(text); }

// Waits until the started service has left SERVICE_START_PENDING (it then has said which controls it
// accepts), at most as long as the manager waits for a service.
void WaitStarted(const std::wstring& name) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(winstandin::scm::kPipeTimeoutMs);
  while (winstandin::scm::Query(name).state == SERVICE_START_PENDING && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The machine starts with the sessions of a fresh machine (also after an end without a shutdown); every
// auto-start service starts, and once they have started the console user signs in to the console session
// on the display.
int Boot(const winctl::Args& args) {
  winctl::Args display;
  if (args.size() == 2 && args[0] == "--display") {
    display = {"--display", args[1]};
  } else if (const char* current = std::getenv("DISPLAY"); args.empty() && current != nullptr && *current != '\0') {
    display = {"--display", current};
  } else if (!args.empty()) {
    return winctl::Usage("bad machine boot option");
  }
  {
    winstandin::machine::Lock lock("sessions");
    if (!winstandin::sessions::Reset()) {
      std::cerr << "winctl: cannot write the session table\n";
      return 1;
    }
  }
  winctl::Args logon = {"logon", std::to_string(winstandin::sessions::Load().activeConsole)};
  logon.insert(logon.end(), display.begin(), display.end());
  int status = 0;
  for (const auto& name : winstandin::services::Names()) {
    const auto config = winstandin::services::Load(name);
    if (!config || config->start != SERVICE_AUTO_START) continue;
    if (winstandin::scm::Query(name).state != SERVICE_STOPPED) continue;
    if (const uint32_t error = winstandin::scm::Start(name); error != 0) {
      std::cerr << "winctl: service " << Utf8(name) << " did not start (error " << error << ")\n";
      status = 1;
    }
    WaitStarted(name);
  }
  return winctl::RunVerb("session", logon) == 0 ? status : 1;
}

// The machine's WaitToKillServiceTimeout; Windows' default when it is missing or not a number.
uint32_t ServiceKillWaitMs() {
  const auto value = winstandin::registry::GetValue(winstandin::registry::Hive::LocalMachine, kControlKey,
                                                    kServiceKillWaitValue);
  if (!value || value->type != REG_SZ) return kDefaultServiceKillWaitMs;
  const std::string text = winstandin::text::ToUtf8(winstandin::registry::StringFromBytes(value->data));
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
    return kDefaultServiceKillWaitMs;
  }
  return static_cast<uint32_t>(std::stoul(text));
}

// Waits until each of the services has stopped or the time (of the machine's clock) is up.
void WaitStopped(std::vector<std::wstring> names, uint32_t milliseconds) {
  const auto end = std::chrono::steady_clock::now() + winstandin::clock::RealDuration(milliseconds);
  for (;;) {
    names.erase(std::remove_if(names.begin(), names.end(),
                               [](const std::wstring& name) {
                                 return winstandin::scm::Query(name).state == SERVICE_STOPPED;
                               }),
                names.end());
    if (names.empty() || std::chrono::steady_clock::now() >= end) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The processes started into user sessions end (asked first, then ended), also those of sessions that the
// table has lost.
void EndSessionPrograms() {
  std::set<uint32_t> sessions;
  for (const auto& process : winstandin::process_list::OfThisMachine()) {
    const auto session = winstandin::sessions::OfProcess(process.pid);
    if (session && *session != 0) sessions.insert(*session);
  }
  for (const uint32_t session : sessions) winstandin::session_shell::EndProcesses(session);
}

// As Windows 10 and 11 shut down: the sessions' programs end first; then the running services that accept
// it get the shutdown control at once, without waiting for their handlers, and together have
// WaitToKillServiceTimeout to stop; then every service process still running is ended (also those of
// services that do not accept the control, which are not sent it). The next boot finds the sessions of a
// fresh machine.
int Shutdown() {
  EndSessionPrograms();
  std::vector<std::wstring> told;
  std::vector<std::wstring> running;
  for (const auto& name : winstandin::scm::KnownServices()) {
    const auto status = winstandin::scm::Query(name);
    if (status.state == SERVICE_STOPPED) continue;
    running.push_back(name);
    if ((status.controlsAccepted & SERVICE_ACCEPT_SHUTDOWN) == 0) continue;
    winstandin::scm::Post(name, SERVICE_CONTROL_SHUTDOWN, 0, 0);
    told.push_back(name);
  }
  WaitStopped(told, ServiceKillWaitMs());
  std::vector<pid_t> ended;
  for (const auto& name : running) {
    const pid_t pid = winstandin::scm::ProcessOf(name);
    if (pid <= 0) continue;
    std::cerr << "winctl: service " << Utf8(name) << " did not stop; its process is ended\n";
    if (::kill(pid, SIGKILL) == 0) ended.push_back(pid);
  }
  const auto end = std::chrono::steady_clock::now() + kEndWait;
  for (const pid_t pid : ended) {
    while (winstandin::process_list::Running(static_cast<uint32_t>(pid)) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  winstandin::machine::Lock lock("sessions");
  return winstandin::sessions::Reset() ? 0 : 1;
}

// The machine's System event log, one entry a line.
int Events() {
  for (const auto& entry : winstandin::event_log::Entries()) std::cout << entry << "\n";
  return 0;
}

int Machine(const winctl::Args& args) {
  if (!args.empty() && args[0] == "boot") return Boot(winctl::Args(args.begin() + 1, args.end()));
  if (args.size() == 1 && args[0] == "shutdown") return Shutdown();
  if (args.size() == 1 && args[0] == "events") return Events();
  return winctl::Usage("bad machine command");
}

winctl::VerbRegistration g_machine("machine", "machine boot [--display :N] | machine shutdown | machine events",
                                   Machine);

}  // namespace
