// Processes in user sessions: finding a program by executable name in a session, starting a program in a
// user's session through a token borrowed from that session's shell, opening a program through the shell,
// and the installation's standard paths.
#pragma once

#include <string>
#include <utility>

#include "Platform/windows_api.h"

namespace qmz {

// The process id of a match and a second value that a match sets to 0.
using ProcessSearchResult = std::pair<DWORD, DWORD>;

// True when a process with the executable name (compared without regard to case) runs in the session;
// the result then holds the first match in snapshot order and 0. Without a match the result is kept.
bool FindProcessInSession(const std::wstring& executableName, DWORD sessionId, ProcessSearchResult& result);
bool IsProcessRunningInSession(const std::wstring& executableName, DWORD sessionId);

// The path between double quotes; nothing inside is changed.
std::wstring QuotePath(const std::wstring& path);

// Opens the file with the verb "open" in the caller's session with the caller's token, in the file's
// folder. A file path of more than 519 characters is refused.
bool ShellExecuteProgram(const std::wstring& file, const std::wstring& parameters);

// Has the session's shell ("explorer.exe", waited for up to 50 s) open the program as the session's user
// at medium integrity; true when the shell's new instance was created. A command line of more than 259
// characters is refused and starts nothing.
bool ServiceCreateUIAccessProcessInSession(const std::wstring& programPath, DWORD sessionId);

std::wstring GetUserProcessPath();
// "PivaloService.exe" beside the running executable, as GetPathBesideExecutable gives it.
std::wstring GetServiceExecutablePath();
std::wstring GetExplorerPath();
std::wstring GetWindowsFolderPath();
// The file beside the running executable; empty when the executable's path or the result does not fit.
std::wstring GetPathBesideExecutable(const std::wstring& fileName);

}  // namespace qmz
