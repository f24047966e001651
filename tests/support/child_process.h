// A program as a real child process of the test: its standard input a pipe of ours, its standard
// output a pipe of ours (or nothing), no other descriptor of ours, and extra environment entries.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qmz::testing {

class ChildProcess {
 public:
  // Starts the program (argv[0] a path) with this process's environment plus the NAME=VALUE entries,
  // which replace entries of the same names.
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment = {},
               bool readOutput = false);
  // Ends the input; a process still running after 5 s is killed.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return m_pid > 0; }
  pid_t Pid() const { return m_pid; }

  // Writes the bytes to the process's input; false when it cannot.
  bool Write(const std::string& bytes);
  // The next line of the process's output (without its line break), waiting up to the timeout.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  void CloseInput();
  void Signal(int signal) const;
  // The exit code once the process has ended within the time; nothing when it still runs or was killed.
  std::optional<int> WaitForExit(std::chrono::milliseconds timeout);

 private:
  pid_t m_pid = -1;
  int m_input = -1;
  int m_output = -1;
  std::string m_pending;
  bool m_reaped = false;
  std::optional<int> m_exitCode;
};

}  // namespace qmz::testing
