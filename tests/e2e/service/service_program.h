// PivaloService.exe as a real process on a stand-in machine: a copy of the program in a folder of the test,
// runs of it to their end or with a standard input that the test holds, and the service's output under
// the control manager.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/poll_until.h"
#include "support/temp_folder.h"
#include "support/text_files.h"
#include "testing/scoped_machine.h"

namespace servicee2e {

struct Result {
  int exitCode = -1000;  // -1000: did not end in time (killed)
  std::string output;    // standard output and error
};

// A program started with its output in a file and its standard input a pipe of the test.
class Program {
 public:
  explicit Program(const std::vector<std::string>& argv);
  ~Program();  // kills the process when it still runs
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  void Write(const std::string& text);
  void CloseInput();
  // The exit code (a -1 exit reads 255) once the process has ended within the time.
  std::optional<int> WaitForExit(std::chrono::milliseconds timeout);
  bool Running();
  std::string Output() const;
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout, int count = 1) const;

 private:
  qmz::testing::TempFolder m_outputFolder{"service-output"};
  std::filesystem::path m_outputFile;
  pid_t m_pid = -1;
  int m_input = -1;
  std::optional<int> m_exitCode;
};

// Runs the program with its standard input at its end.
Result RunToEnd(const std::vector<std::string>& argv,
                std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A machine with a copy of PivaloService.exe (in a folder without TLS files, so its server never listens)
// and a temporary folder of the test's own for the log of the commands it runs.
class ServiceMachine {
 public:
  explicit ServiceMachine(const std::string& folderName = "Pivalo", const std::string& fileName = "PivaloService.exe");
  ~ServiceMachine();

  const winstandin::testing::ScopedMachine& Machine() const { return m_machine; }
  const std::filesystem::path& Folder() const { return m_folder; }
  std::filesystem::path Executable() const { return m_folder / m_fileName; }
  // Runs winctl on the machine; its exit code, its output in *output.
  int Winctl(const std::string& words, std::string* output = nullptr) const;
  // The program with the arguments, as the console user or through winctl runas standard|admin.
  Result Run(const std::vector<std::string>& arguments, const std::string& runas = "") const;
  // The log of the commands the test runs ("Pivalo/Pivalo.log" in the test's temporary folder).
  std::string CommandLog() const;
  // What the service process wrote to its standard output and error.
  std::string ServiceOutput() const;
  bool WaitForServiceOutput(const std::string& text, std::chrono::milliseconds timeout, int count = 1) const;
  std::string State() const;  // the first word of winctl sc query: RUNNING, STOPPED, ...
  bool WaitForState(const std::string& state, std::chrono::milliseconds timeout) const;
  std::vector<std::string> History() const;
  bool Installed() const;

 private:
  winstandin::testing::ScopedMachine m_machine;
  qmz::testing::TempFolder m_base{"service-e2e"};
  std::filesystem::path m_folder;
  std::string m_fileName;
  std::string m_previousTemp;
};

using qmz::testing::Count;
using qmz::testing::PollUntil;
using qmz::testing::ReadText;

}  // namespace servicee2e
