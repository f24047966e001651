#include "support/agent_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

extern char** environ;

namespace agente2e {

namespace fs = std::filesystem;

namespace {

std::vector<char*> Argv(std::vector<std::string>& words) {
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  return argv;
}

}  // namespace

AgentInstallation::AgentInstallation() : m_folder("pivalo-agent-install") {
  std::error_code ec;
  const fs::path source(PIVALO_INSTALL_DIR);
  fs::copy_file(source / "PivaloAgent.exe", Executable(), ec);
  fs::copy(source / "Assets", AssetsFolder(), fs::copy_options::recursive, ec);
}

bool AgentInstallation::WriteServerCertificate(const std::string& pem) const {
  std::ofstream out(Folder() / "server_crt.pem", std::ios::binary | std::ios::trunc);
  out << pem;
  return static_cast<bool>(out);
}

AgentProcess::AgentProcess(const AgentInstallation& installation, const std::vector<std::string>& parameters,
                           uint32_t session)
    : m_temp("pivalo-agent-tmp"), m_home("pivalo-agent-home") {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const std::string name = text.substr(0, text.find('='));
    if (name != "TMPDIR" && name != "HOME" && name != "WINSTANDIN_SESSION") environment.push_back(text);
  }
  environment.push_back("TMPDIR=" + m_temp.Path().string());
  environment.push_back("HOME=" + m_home.Path().string());
  environment.push_back("WINSTANDIN_SESSION=" + std::to_string(session));
  std::vector<std::string> words{installation.Executable().string()};
  words.insert(words.end(), parameters.begin(), parameters.end());

  std::vector<char*> argv = Argv(words);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // Its log lines go to its log file too; the test's output keeps to the test. It inherits no other
  // descriptor of the test (such as the test server's listening socket, which Asio opens inheritable).
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) m_pid = -1;
  posix_spawn_file_actions_destroy(&actions);
}

AgentProcess::~AgentProcess() {
  if (m_pid > 0 && !m_reaped) {
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
  }
}

std::optional<int> AgentProcess::WaitForExit(std::chrono::milliseconds timeout) {
  if (m_reaped) return m_exitCode;
  if (m_pid <= 0) return std::nullopt;
  PollUntil(
      [&] {
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) != m_pid) return false;
        m_reaped = true;
        if (WIFEXITED(status)) m_exitCode = WEXITSTATUS(status);
        return true;
      },
      timeout, std::chrono::milliseconds(5));
  return m_exitCode;
}

bool AgentProcess::Running() {
  if (m_pid <= 0) return false;
  WaitForExit(std::chrono::milliseconds(0));
  return !m_reaped;
}

void AgentProcess::Signal(int signal) const {
  if (m_pid > 0 && !m_reaped) ::kill(m_pid, signal);
}

std::chrono::milliseconds AgentProcess::CpuTime() const {
  std::ifstream in("/proc/" + std::to_string(m_pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command name, which is in parentheses: state is the third field, utime the 14th.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long long ticks = 0;
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index >= 14) ticks += std::stoll(field);
  }
  return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

fs::path AgentProcess::LogFile() const { return m_temp.Path() / "Pivalo" / "PivaloAgent.log"; }

std::string AgentProcess::Log() const {
  std::ifstream in(LogFile(), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

int AgentProcess::CountInLog(const std::string& text) const {
  const std::string log = Log();
  int count = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
  return count;
}

bool AgentProcess::WaitForLog(const std::string& text, std::chrono::milliseconds timeout, int count) const {
  return PollUntil([&] { return CountInLog(text) >= count; }, timeout);
}

int Run(const std::vector<std::string>& command) {
  std::vector<std::string> words = command;
  std::vector<char*> argv = Argv(words);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace agente2e
