// Starting real processes for the stand-in (CreateProcessAsUserW, ShellExecuteExW, the control manager).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace winstandin::spawn {

struct Request {
  std::vector<std::string> argv;         // argv[0] is the program's path
  std::vector<std::string> environment;  // the whole environment, "NAME=value" entries
  std::string workingFolder;             // empty: the caller's
  std::string outputFile;                // when set: standard output and error are appended to it
};

// Starts the program as a process of its own (its own process group and terminal session, standard input
// from /dev/null). It is not the caller's child (a double fork hands it to the system's reaper), so it
// never lingers as the caller's zombie, and it inherits no descriptor beyond 0-2. Returns its pid, or 0
// with errno set when it could not be started (a program that cannot be executed included).
pid_t Start(const Request& request);

}  // namespace winstandin::spawn
