// shell32 ShellExecuteExW: "open" of a program in the caller's session with the caller's token. A program
// that asks for UI access opens only from a secure folder of the machine, as under Windows' default policy;
// from anywhere else the open fails with ERROR_DS_REFERRAL (the signature half of that rule is not held).
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "core/accounts/accounts.h"
#include "core/machine/secure_folders.h"
#include "core/processes/command_line.h"
#include "core/objects/handles.h"
#include "core/processes/process_environment.h"
#include "core/processes/process_object.h"
#include "core/processes/program_manifest.h"
#include "core/processes/program_start.h"
#include "core/base/text.h"
#include "winstandin/processthreadsapi.h"
#include "winstandin/shellapi.h"
#include "winstandin/winbase.h"

namespace {

BOOL Fail(SHELLEXECUTEINFOW* info, DWORD error, int shellError) {
  if (info != nullptr) info->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<INT_PTR>(shellError));
  SetLastError(error);
  return FALSE;
}

}  // namespace

BOOL WINAPI ShellExecuteExW(SHELLEXECUTEINFOW* pExecInfo) {
  if (pExecInfo == nullptr || pExecInfo->cbSize != sizeof(SHELLEXECUTEINFOW)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (pExecInfo->lpVerb != nullptr && *pExecInfo->lpVerb != L'\0' && std::wstring(pExecInfo->lpVerb) != L"open") {
    return Fail(pExecInfo, ERROR_NO_ASSOCIATION, SE_ERR_NOASSOC);
  }
  if (pExecInfo->lpFile == nullptr || *pExecInfo->lpFile == L'\0') {
    return Fail(pExecInfo, ERROR_FILE_NOT_FOUND, SE_ERR_FNF);
  }
  const std::filesystem::path file(winstandin::text::ToUtf8(pExecInfo->lpFile));
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return Fail(pExecInfo, ERROR_FILE_NOT_FOUND, SE_ERR_FNF);
  if (!std::filesystem::is_regular_file(file, ec)) return Fail(pExecInfo, ERROR_NO_ASSOCIATION, SE_ERR_NOASSOC);
  if (winstandin::program_manifest::AsksForUIAccess(file.string()) && !winstandin::secure_folders::Holds(file)) {
    return Fail(pExecInfo, ERROR_DS_REFERRAL, SE_ERR_ACCESSDENIED);  // the shell's code for any other error
  }

  winstandin::program_start::Program program;
  program.path = file.string();
  if (pExecInfo->lpParameters != nullptr) {
    for (const auto& argument : winstandin::command_line::SplitArguments(pExecInfo->lpParameters)) {
      program.arguments.push_back(winstandin::text::ToUtf8(argument));
    }
  }
  const std::string folder =
      pExecInfo->lpDirectory != nullptr ? winstandin::text::ToUtf8(pExecInfo->lpDirectory) : std::string();
  const auto token = winstandin::accounts::OfCurrentProcess();
  winstandin::program_start::Started started;
  const DWORD error = winstandin::program_start::Start(program, winstandin::process_environment::Current(), folder,
                                                       token, &started);
  if (error != ERROR_SUCCESS) {
    const int shellError = error == ERROR_ACCESS_DENIED ? SE_ERR_ACCESSDENIED
                           : error == ERROR_FILE_NOT_FOUND ? SE_ERR_FNF
                                                           : SE_ERR_NOASSOC;
    return Fail(pExecInfo, error, shellError);
  }
  auto process = winstandin::processes::ProcessObject::Adopt(started.pid, started.pidfd, PROCESS_ALL_ACCESS, token);
  pExecInfo->hProcess = (pExecInfo->fMask & SEE_MASK_NOCLOSEPROCESS) != 0 ? winstandin::handles::Insert(process) : nullptr;
  pExecInfo->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<INT_PTR>(33));  // above 32: success
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
