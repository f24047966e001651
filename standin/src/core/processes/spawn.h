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
  // When set: the process (and what it starts) sees this folder as /var/tmp, through a mount namespace of
  // its own. Where no namespace can be made, a line on standard error says so and the process sees the
  // host's /var/tmp.
  std::string privateVarTmp;
};

struct Started {
  pid_t pid = 0;    // 0 with errno set: not started (a program that cannot be executed included)
  int pidfd = -1;   // a pidfd of the process (close-on-exec), taken before it could end; the caller closes it
};

// Starts the program as a process of its own (its own process group and terminal session, standard input
// from /dev/null, default signal dispositions and no blocked signal). It is not the caller's child (a
// double fork hands it to the system's reaper), so it never lingers as the caller's zombie, and it
// inherits no descriptor beyond 0-2.
Started Start(const Request& request);

}  // namespace winstandin::spawn
