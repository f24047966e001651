// The agent as a real process for end-to-end tests: a copy of the installation folder, its own HOME and
// temporary folder (so its own log), the machine of $WINSTANDIN_ROOT and its session.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/poll_until.h"
#include "support/temp_folder.h"

namespace agente2e {

using qmz::testing::TempFolder;

// A copy of the installation folder's agent and its Assets, so that the agent reads "server_crt.pem"
// from a folder of the test.
class AgentInstallation {
 public:
  AgentInstallation();
  const std::filesystem::path& Folder() const { return m_folder.Path(); }
  std::filesystem::path Executable() const { return Folder() / "PivaloAgent.exe"; }
  std::filesystem::path AssetsFolder() const { return Folder() / "Assets"; }
  bool WriteServerCertificate(const std::string& pem) const;

 private:
  TempFolder m_folder;
};

class AgentProcess {
 public:
  // Starts the agent with the parameters in the session; its temporary folder and HOME are fresh folders
  // of its own.
  AgentProcess(const AgentInstallation& installation, const std::vector<std::string>& parameters,
               uint32_t session = 1);
  ~AgentProcess();  // kills the process when it still runs
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  bool Started() const { return m_pid > 0; }
  pid_t Pid() const { return m_pid; }

  // The exit code once the process has ended within the time; nothing when it still runs (or was killed).
  std::optional<int> WaitForExit(std::chrono::milliseconds timeout);
  bool Running();
  void Signal(int signal) const;

  // The processor time it has used so far (user and system).
  std::chrono::milliseconds CpuTime() const;

  std::filesystem::path LogFile() const;
  std::string Log() const;
  // Times the text occurs in the log.
  int CountInLog(const std::string& text) const;
  // Waits until the text occurs at least count times in the log.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout, int count = 1) const;

 private:
  TempFolder m_temp;
  TempFolder m_home;
  pid_t m_pid = -1;
  std::optional<int> m_exitCode;
  bool m_reaped = false;
};

// Runs a command (argv form) and returns its exit code, -1 when it could not run.
int Run(const std::vector<std::string>& command);

using qmz::testing::PollUntil;

}  // namespace agente2e
