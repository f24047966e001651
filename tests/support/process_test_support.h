// Shared pieces of the process and token tests: programs started on the stand-in machine as a given
// token, files they write, and bounded polls.
#pragma once

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/accounts/accounts.h"
#include "core/processes/process_environment.h"
#include "core/processes/program_start.h"
#include "support/poll_until.h"
#include "support/text_files.h"

namespace processtest {

using qmz::testing::PollUntil;
using qmz::testing::ReadText;
using qmz::testing::Lines;

// Waits for a file that a started program writes (it renames its output into place when done).
inline std::string WaitForFile(const std::filesystem::path& file) {
  PollUntil([&] { return std::filesystem::exists(file); });
  return ReadText(file);
}

// A token of a user in a session, medium integrity, not elevated (as a session's shell has).
inline winstandin::accounts::Token UserToken(const std::string& user, uint32_t session) {
  winstandin::accounts::Token token;
  token.user = user;
  token.session = session;
  token.integrity = winstandin::accounts::kMediumIntegrity;
  token.elevated = false;
  return token;
}

// A running program of the machine, ended (killed) when the object goes.
class Program {
 public:
  Program(const std::string& path, const std::vector<std::string>& arguments, const winstandin::accounts::Token& token) {
    winstandin::program_start::Program program{path, arguments};
    winstandin::program_start::Started started;
    if (winstandin::program_start::Start(program, winstandin::process_environment::Current(), "", token, &started) == 0) {
      m_pid = started.pid;
      ::close(started.pidfd);
    }
  }
  ~Program() {
    if (m_pid != 0) ::kill(static_cast<pid_t>(m_pid), SIGKILL);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  uint32_t Pid() const { return m_pid; }

 private:
  uint32_t m_pid = 0;
};

// A copy of /bin/sleep under another file name, so that it is found by that name in a snapshot.
inline std::filesystem::path NamedSleeper(const std::filesystem::path& folder, const std::string& name) {
  std::filesystem::create_directories(folder);
  const auto path = folder / name;
  std::filesystem::copy_file("/bin/sleep", path, std::filesystem::copy_options::overwrite_existing);
  return path;
}

// Makes the calling process LocalSystem (as the service runs) while the object lives.
class AsLocalSystem {
 public:
  AsLocalSystem() {
    ::setenv("WINSTANDIN_USER", "SYSTEM", 1);
    ::setenv("WINSTANDIN_SESSION", "0", 1);
  }
  ~AsLocalSystem() {
    ::unsetenv("WINSTANDIN_USER");
    ::unsetenv("WINSTANDIN_SESSION");
  }
};

}  // namespace processtest
