/*
 * Turns a Windows command line into an executable file with arguments and starts it as a token's
 * user. FromCommandLine tries each reading of the program name in order and splits the text after
 * the first existing file into arguments. Start checks the working folder and builds a spawn
 * request whose environment carries the token and whose /var/tmp is the user's folder from
 * PrivateVarTmp. It then maps a failed start's errno to a Win32 error code.
 */
#include "core/processes/program_start.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "core/processes/command_line.h"
#include "core/sessions/session_environment.h"
#include "core/processes/spawn.h"
#include "core/base/text.h"
#include "winstandin/windef.h"

namespace winstandin::program_start {

namespace fs = std::filesystem;

namespace {

bool IsProgramFile(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

uint32_t Win32Error(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case ENOEXEC:
      return ERROR_BAD_EXE_FORMAT;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      // Any errno not listed here becomes ERROR_INVALID_PARAMETER.
      return ERROR_INVALID_PARAMETER;
  }
}

}  // namespace

uint32_t FromCommandLine(std::wstring_view commandLine, Program* program) {
  const auto candidates = command_line::ProgramCandidates(commandLine);
  if (candidates.empty()) return ERROR_INVALID_PARAMETER;
  for (const auto& candidate : candidates) {
    fs::path path(text::ToUtf8(candidate.path));
    // ".exe" is added only when the name as given is not a file and has no extension: "C:\Program"
    // is tried again as "C:\Program.exe", but a missing "tool.sh" is not.
    if (!IsProgramFile(path) && !path.has_extension()) path += ".exe";
    if (!IsProgramFile(path)) continue;
    program->path = path.string();
    program->arguments.clear();
    for (const auto& argument : command_line::SplitArguments(candidate.rest)) {
      program->arguments.push_back(text::ToUtf8(argument));
    }
    // The first existing reading wins, so with "C:\Program Files\A B.exe" an existing
    // "C:\Program.exe" is started with "Files\A" and "B.exe" as arguments.
    return ERROR_SUCCESS;
  }
  return ERROR_FILE_NOT_FOUND;
}

std::string PrivateVarTmp(const std::string& user) {
  const fs::path folder = session_environment::ProfileFolder(user) / "var" / "tmp";
  std::error_code ec;
  fs::create_directories(folder, ec);
  // Errors are ignored. All permissions plus the sticky bit, as on /tmp, let every user write
  // while only owners remove their files.
  fs::permissions(folder, fs::perms::all | fs::perms::sticky_bit, ec);
  // The path is returned even if creating the folder failed.
  return folder.string();
}

uint32_t Start(const Program& program, const std::vector<std::string>& environment, const std::string& workingFolder,
               const accounts::Token& token, Started* started, const std::string& outputFile) {
  if (!workingFolder.empty()) {
    std::error_code ec;
    // A missing working folder fails before any process is made.
    if (!fs::is_directory(workingFolder, ec)) return ERROR_DIRECTORY;
  }
  spawn::Request request;
  request.argv.push_back(program.path);
  request.argv.insert(request.argv.end(), program.arguments.begin(), program.arguments.end());
  request.environment = accounts::WithToken(environment, token);
  request.workingFolder = workingFolder;
  request.outputFile = outputFile;
  request.privateVarTmp = PrivateVarTmp(token.user);
  const spawn::Started spawned = spawn::Start(request);
  // spawn::Start reports failure with a pid of 0 or less and errno set.
  if (spawned.pid <= 0) return Win32Error(errno);
  started->pid = static_cast<uint32_t>(spawned.pid);
  // The caller now owns this pidfd and must close it or hand it on.
  started->pidfd = spawned.pidfd;
  return ERROR_SUCCESS;
}

}  // namespace winstandin::program_start
