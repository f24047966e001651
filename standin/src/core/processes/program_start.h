// Starting a program of this machine as a token's user: shared by CreateProcessAsUserW, ShellExecuteExW
// and the session shell that winctl starts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/accounts/accounts.h"

namespace winstandin::program_start {

struct Program {
  std::string path;                    // the executable file
  std::vector<std::string> arguments;  // after the program name
};

// The program of a Windows command line and its arguments: each reading of the program name is tried in
// Windows' order, a name without an extension also with ".exe". Returns a Win32 error code (0: found).
uint32_t FromCommandLine(std::wstring_view commandLine, Program* program);

struct Started {
  uint32_t pid = 0;
  int pidfd = -1;  // owned by the caller
};

// Starts the program with the environment ("NAME=value" entries; the token's variables are replaced by
// the token's, so the process runs as the token says) in the working folder (empty: the caller's). The
// process sees a /var/tmp of the token's user in the machine directory. Returns a Win32 error code.
// With an output file, standard output and error go there instead of the caller's.
uint32_t Start(const Program& program, const std::vector<std::string>& environment, const std::string& workingFolder,
               const accounts::Token& token, Started* started, const std::string& outputFile = std::string());

// The /var/tmp that the processes of a user see: "Users/NAME/var/tmp" in the machine directory.
std::string PrivateVarTmp(const std::string& user);

}  // namespace winstandin::program_start
