#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char** environ;

namespace qmz::testing {

namespace {

std::string NameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                           bool readOutput) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    bool replaced = false;
    for (const auto& extra : environment) replaced = replaced || NameOf(extra) == NameOf(*entry);
    if (!replaced) entries.emplace_back(*entry);
  }
  entries.insert(entries.end(), environment.begin(), environment.end());
  std::vector<std::string> words = argv;
  std::vector<char*> args;
  for (auto& word : words) args.push_back(word.data());
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  int input[2] = {-1, -1};
  int output[2] = {-1, -1};
  if (::pipe2(input, O_CLOEXEC) != 0) return;
  if (readOutput && ::pipe2(output, O_CLOEXEC) != 0) {
    ::close(input[0]);
    ::close(input[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  if (readOutput) {
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  if (posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) m_pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
  m_input = input[1];
  if (readOutput) {
    ::close(output[1]);
    m_output = output[0];
  }
  ::signal(SIGPIPE, SIG_IGN);  // a child that ended makes Write fail instead of ending us
}

ChildProcess::~ChildProcess() {
  CloseInput();
  if (m_output >= 0) ::close(m_output);
  if (m_pid > 0 && !m_reaped && !WaitForExit(std::chrono::seconds(5)) && !m_reaped) {
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
  }
}

bool ChildProcess::Write(const std::string& text) {
  if (m_input < 0) return false;
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(m_input, text.data() + written, text.size() - written);
    if (n <= 0) return false;
    written += static_cast<size_t>(n);
  }
  return true;
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const size_t at = m_pending.find('\n');
    if (at != std::string::npos) {
      std::string line = m_pending.substr(0, at);
      m_pending.erase(0, at + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (m_output < 0 || left.count() <= 0) return std::nullopt;
    pollfd ready{m_output, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[256];
    const ssize_t n = ::read(m_output, buffer, sizeof(buffer));
    if (n <= 0) return std::nullopt;
    m_pending.append(buffer, static_cast<size_t>(n));
  }
}

void ChildProcess::CloseInput() {
  if (m_input >= 0) ::close(m_input);
  m_input = -1;
}

void ChildProcess::Signal(int signal) const {
  if (m_pid > 0 && !m_reaped) ::kill(m_pid, signal);
}

std::optional<int> ChildProcess::WaitForExit(std::chrono::milliseconds timeout) {
  if (m_pid <= 0 || m_reaped) return m_exitCode;
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_reaped = true;
      if (WIFEXITED(status)) m_exitCode = WEXITSTATUS(status);
      return m_exitCode;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace qmz::testing
