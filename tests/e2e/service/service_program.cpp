#include "service_program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/services/service_control.h"

namespace servicee2e {

namespace fs = std::filesystem;

Program::Program(const std::vector<std::string>& argv) {
  m_outputFile = m_outputFolder.Path() / "output";
  int input[2];
  if (::pipe2(input, O_CLOEXEC) != 0) return;
  std::vector<char*> words;
  for (const auto& word : argv) words.push_back(const_cast<char*>(word.c_str()));
  words.push_back(nullptr);
  m_pid = ::fork();
  if (m_pid == 0) {
    ::dup2(input[0], 0);
    const int output = ::open(m_outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(output, 1);
    ::dup2(output, 2);
    ::execv(words[0], words.data());
    ::_exit(127);
  }
  ::close(input[0]);
  m_input = input[1];
}

Program::~Program() {
  CloseInput();
  if (Running()) {
    ::kill(m_pid, SIGKILL);
    WaitForExit(std::chrono::seconds(5));
  }
}

void Program::Write(const std::string& text) {
  if (m_input >= 0) (void)::write(m_input, text.data(), text.size());
}

void Program::CloseInput() {
  if (m_input >= 0) ::close(m_input);
  m_input = -1;
}

std::optional<int> Program::WaitForExit(std::chrono::milliseconds timeout) {
  PollUntil([&] { return !Running(); }, timeout);
  return m_exitCode;
}

bool Program::Running() {
  if (m_pid <= 0 || m_exitCode) return false;
  int status = 0;
  if (::waitpid(m_pid, &status, WNOHANG) != m_pid) return true;
  m_exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1000;
  return false;
}

std::string Program::Output() const { return ReadText(m_outputFile); }

bool Program::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout, int count) const {
  return PollUntil([&] { return Count(Output(), text) >= count; }, timeout);
}

Result RunToEnd(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  Program program(argv);
  program.CloseInput();
  Result result;
  if (auto code = program.WaitForExit(timeout)) result.exitCode = *code;
  result.output = program.Output();
  return result;
}

ServiceMachine::ServiceMachine(const std::string& folderName, const std::string& fileName) : m_fileName(fileName) {
  m_folder = m_base.Path() / folderName;
  fs::create_directories(m_folder);
  fs::copy_file(fs::path(PIVALO_INSTALL_DIR) / "PivaloService.exe", Executable());
  fs::create_directories(m_base.Path() / "temp");
  if (const char* temp = std::getenv("TMPDIR")) m_previousTemp = temp;
  ::setenv("TMPDIR", (m_base.Path() / "temp").c_str(), 1);
}

ServiceMachine::~ServiceMachine() {
  // A service still running ends with the test.
  if (const pid_t pid = winstandin::scm::ProcessOf(L"pivalosvc")) ::kill(pid, SIGKILL);
  if (m_previousTemp.empty()) {
    ::unsetenv("TMPDIR");
  } else {
    ::setenv("TMPDIR", m_previousTemp.c_str(), 1);
  }
}

int ServiceMachine::Winctl(const std::string& words, std::string* output) const {
  return m_machine.Winctl(words, output);
}

Result ServiceMachine::Run(const std::vector<std::string>& arguments, const std::string& runas) const {
  std::vector<std::string> argv;
  if (!runas.empty()) argv = {WINCTL_PATH, "runas", runas, "--"};
  argv.push_back(Executable().string());
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return RunToEnd(argv);
}

std::string ServiceMachine::CommandLog() const { return ReadText(m_base.Path() / "temp" / "Pivalo" / "Pivalo.log"); }

std::string ServiceMachine::ServiceOutput() const { return ReadText(winstandin::scm::OutputFile(L"pivalosvc")); }

bool ServiceMachine::WaitForServiceOutput(const std::string& text, std::chrono::milliseconds timeout, int count) const {
  return PollUntil([&] { return Count(ServiceOutput(), text) >= count; }, timeout);
}

std::string ServiceMachine::State() const {
  std::string output;
  if (Winctl("sc query pivalosvc", &output) != 0) return "MISSING";
  return output.substr(0, output.find(' '));
}

bool ServiceMachine::WaitForState(const std::string& state, std::chrono::milliseconds timeout) const {
  return PollUntil([&] { return State() == state; }, timeout);
}

std::vector<std::string> ServiceMachine::History() const { return winstandin::scm::History(L"pivalosvc"); }

bool ServiceMachine::Installed() const { return State() != "MISSING"; }

}  // namespace servicee2e
