// advapi32 CreateProcessAsUserW: a real process of this machine as the token's user in its session. A
// program whose manifest asks for UI access is refused (the shell's open starts it), and so is a session
// that has ended or has no user signed in. A service's process is on a window station of its own
// ("Service-0x0-3e7$"), where nothing is shown: what it starts without naming the interactive desktop
// ("winsta0\default") lands there too, without a display.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/accounts/accounts.h"
#include "core/objects/handles.h"
#include "core/processes/process_environment.h"
#include "core/processes/process_object.h"
#include "core/processes/program_manifest.h"
#include "core/processes/program_start.h"
#include "core/services/service_control.h"
#include "core/sessions/sessions.h"
#include "core/base/text.h"
#include "core/accounts/token_object.h"
#include "winstandin/processthreadsapi.h"
#include "winstandin/winbase.h"

namespace {

constexpr DWORD kSupportedFlags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT;
constexpr DWORD kNeededTokenAccess = TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY;

constexpr const wchar_t* kInteractiveDesktop = L"winsta0\\default";

// The caller's window station is the interactive one unless the caller is a service's process (or one
// that a service's process started, which inherits its window station).
bool CallerIsInteractive() { return std::getenv(winstandin::scm::kServiceVariable) == nullptr; }

bool NamesInteractiveDesktop(LPCWSTR desktop) {
  return desktop != nullptr && winstandin::text::ToLower(desktop) == kInteractiveDesktop;
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// The entries of an environment block: "NAME=value" texts, each terminated, ending with an empty one.
template <typename Char>
std::vector<std::string> BlockEntries(const Char* block) {
  std::vector<std::string> entries;
  for (const Char* entry = block; *entry != 0;) {
    std::basic_string<Char> text(entry);
    entry += text.size() + 1;
    if constexpr (sizeof(Char) == 1) {
      entries.push_back(text);
    } else {
      entries.push_back(winstandin::text::ToUtf8(text));
    }
  }
  return entries;
}

}  // namespace

BOOL WINAPI CreateProcessAsUserW(HANDLE hToken, LPCWSTR lpApplicationName, LPWSTR lpCommandLine,
                                 LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD dwCreationFlags,
                                 LPVOID lpEnvironment, LPCWSTR lpCurrentDirectory, LPSTARTUPINFOW lpStartupInfo,
                                 LPPROCESS_INFORMATION lpProcessInformation) {
  auto token = winstandin::handles::GetAs<winstandin::tokens::TokenObject>(hToken);
  if (!token) return Fail(ERROR_INVALID_HANDLE);
  if (token->Type() != TokenPrimary) return Fail(ERROR_BAD_TOKEN_TYPE);
  if ((token->Access() & kNeededTokenAccess) != kNeededTokenAccess) return Fail(ERROR_ACCESS_DENIED);
  if (lpApplicationName != nullptr) return Fail(ERROR_NOT_SUPPORTED);  // the program comes from the command line
  if (lpStartupInfo == nullptr || lpProcessInformation == nullptr || lpCommandLine == nullptr) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  if ((dwCreationFlags & ~kSupportedFlags) != 0) return Fail(ERROR_NOT_SUPPORTED);
  // Assigning another account's or another session's token needs the privileges of LocalSystem.
  const auto caller = winstandin::accounts::OfCurrentProcess();
  const auto& wanted = token->Token();
  if (!caller.IsLocalSystem() && (wanted.user != caller.user || wanted.session != caller.session)) {
    return Fail(ERROR_PRIVILEGE_NOT_HELD);
  }

  winstandin::program_start::Program program;
  const DWORD found = winstandin::program_start::FromCommandLine(lpCommandLine, &program);
  if (found != ERROR_SUCCESS) return Fail(found);
  // UI access is granted through the shell's open only.
  if (winstandin::program_manifest::AsksForUIAccess(program.path)) return Fail(ERROR_ELEVATION_REQUIRED);
  // The token's session must exist and, but for the services' session 0, have its user signed in.
  auto table = winstandin::sessions::Load();
  const auto* session = table.Find(wanted.session);
  if (session == nullptr || (wanted.session != 0 && session->user.empty())) return Fail(ERROR_PIPE_NOT_CONNECTED);
  std::vector<std::string> environment;
  if (lpEnvironment == nullptr) {
    environment = winstandin::process_environment::Current();
  } else if ((dwCreationFlags & CREATE_UNICODE_ENVIRONMENT) != 0) {
    environment = BlockEntries(static_cast<const wchar_t*>(lpEnvironment));
  } else {
    environment = BlockEntries(static_cast<const char*>(lpEnvironment));
  }
  if (!CallerIsInteractive() && !NamesInteractiveDesktop(lpStartupInfo->lpDesktop)) {
    environment.erase(std::remove_if(environment.begin(), environment.end(),
                                     [](const std::string& entry) { return entry.rfind("DISPLAY=", 0) == 0; }),
                      environment.end());
  }
  const std::string workingFolder =
      lpCurrentDirectory != nullptr ? winstandin::text::ToUtf8(lpCurrentDirectory) : std::string();

  winstandin::program_start::Started started;
  const DWORD error = winstandin::program_start::Start(program, environment, workingFolder, wanted, &started);
  if (error != ERROR_SUCCESS) return Fail(error);
  auto process = winstandin::processes::ProcessObject::Adopt(started.pid, started.pidfd, PROCESS_ALL_ACCESS, wanted);
  lpProcessInformation->hThread = winstandin::handles::Insert(process->MainThread(PROCESS_ALL_ACCESS));
  lpProcessInformation->hProcess = winstandin::handles::Insert(std::move(process));
  lpProcessInformation->dwProcessId = started.pid;
  lpProcessInformation->dwThreadId = started.pid;  // a process's main thread has the process's id here
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
