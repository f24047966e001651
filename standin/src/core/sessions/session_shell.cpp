#include "core/sessions/session_shell.h"

#include <signal.h>
#include <unistd.h>
#include <time.h>

#include <chrono>
#include <filesystem>

#include "core/accounts/accounts.h"
#include "core/machine/machine.h"
#include "core/processes/process_environment.h"
#include "core/processes/program_start.h"
#include "core/sessions/session_environment.h"
#include "core/sessions/sessions.h"
#include "core/machine/windows_folder.h"
#include "winstandin/windef.h"

namespace winstandin::session_shell {

namespace {

constexpr auto kEndGrace = std::chrono::seconds(2);
constexpr const char* kShellName = "explorer.exe";

bool IsStartedInto(uint32_t pid, uint32_t session) {
  auto value = process_environment::ValueOf(pid, sessions::kSessionVariable);
  return value && *value == std::to_string(session);
}

}  // namespace

uint32_t Start(uint32_t session, const std::string& user) {
  for (const auto& process : ProcessesOf(session)) {
    if (std::filesystem::path(process.executable).filename() == kShellName) return ERROR_SUCCESS;
  }
  accounts::Token token;
  token.user = user;
  token.session = session;
  token.integrity = accounts::kMediumIntegrity;
  token.elevated = false;
  program_start::Program program;
  program.path = windows_folder::ExplorerPath().string();
  program_start::Started started;
  const std::string log = machine::Path("logs/session-" + std::to_string(session) + ".log").string();
  const uint32_t error = program_start::Start(program, session_environment::ForToken(token),
                                              windows_folder::Folder().string(), token, &started, log);
  if (started.pidfd >= 0) ::close(started.pidfd);
  return error;
}

std::vector<process_list::Process> ProcessesOf(uint32_t session) {
  std::vector<process_list::Process> result;
  for (const auto& process : process_list::OfThisMachine()) {
    if (sessions::OfProcess(process.pid) == session) result.push_back(process);
  }
  return result;
}

void EndProcesses(uint32_t session) {
  std::vector<uint32_t> pids;
  for (const auto& process : process_list::OfThisMachine()) {
    if (IsStartedInto(process.pid, session)) pids.push_back(process.pid);
  }
  for (uint32_t pid : pids) ::kill(static_cast<pid_t>(pid), SIGTERM);
  const auto end = std::chrono::steady_clock::now() + kEndGrace;
  for (uint32_t pid : pids) {
    while (process_list::Running(pid) && std::chrono::steady_clock::now() < end) {
      timespec pause{0, 10 * 1000 * 1000};
      ::nanosleep(&pause, nullptr);
    }
    if (process_list::Running(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
}

}  // namespace winstandin::session_shell
