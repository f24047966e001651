#include "scoped_machine.h"
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "core/processes/process_list.h"

namespace winstandin::testing {

ScopedMachine::ScopedMachine() : m_hadPreviousRoot(false) {
  if (const char* previous = std::getenv("WINSTANDIN_ROOT")) {
    m_hadPreviousRoot = true;
    m_previousRoot = previous;
  }
  std::string pattern = (std::filesystem::temp_directory_path() / "winstandin-test-XXXXXX").string();
  if (char* made = ::mkdtemp(pattern.data())) m_root = made;
  ::setenv("WINSTANDIN_ROOT", m_root.c_str(), 1);
}

ScopedMachine::~ScopedMachine() {
  // Whatever the test left running on its machine (session shells, agents, services) ends with it.
  for (const auto& process : process_list::OfThisMachine()) {
    if (process.pid != static_cast<uint32_t>(::getpid())) ::kill(static_cast<pid_t>(process.pid), SIGKILL);
  }
  if (m_hadPreviousRoot) {
    ::setenv("WINSTANDIN_ROOT", m_previousRoot.c_str(), 1);
  } else {
    ::unsetenv("WINSTANDIN_ROOT");
  }
  std::error_code ec;
  std::filesystem::remove_all(m_root, ec);
}

int ScopedMachine::Winctl(const std::string& words, std::string* output) const {
  std::string command = std::string("'") + WINCTL_PATH + "' " + words + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string text;
  char buffer[4096];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) text.append(buffer, got);
  int status = ::pclose(pipe);
  if (output != nullptr) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace winstandin::testing
