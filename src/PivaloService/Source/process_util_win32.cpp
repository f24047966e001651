#include "PivaloService/Source/process_util_win32.h"

#include <cstring>
#include <vector>

#include <juce_core/juce_core.h>

#include "Common/logging.h"
#include "Common/scope_guards.h"
#include "Platform/process_api.h"
#include "Platform/session_api.h"
#include "Platform/shell_path_api.h"

namespace qmz {

namespace {

constexpr const wchar_t* kReferenceProcess = L"explorer.exe";
constexpr const wchar_t* kMediumIntegritySid = L"S-1-16-8192";
constexpr int kReferenceChecks = 50;
constexpr DWORD kReferenceCheckIntervalMs = 1000;
constexpr size_t kShortBufferLength = 260;
constexpr size_t kLongBufferLength = 520;
constexpr DWORD kCreationFlags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT;
constexpr DWORD kReferenceTokenAccess =
    TOKEN_ASSIGN_PRIMARY | TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_ADJUST_DEFAULT | TOKEN_ADJUST_SESSIONID;
constexpr ULONG kShellExecuteMask = SEE_MASK_FLAG_NO_UI | SEE_MASK_UNICODE | SEE_MASK_WAITFORINPUTIDLE;

std::string Narrow(const std::wstring& text) { return juce::String(text.c_str()).toStdString(); }

// True when the process's image is a file of that name (compared without regard to case).
bool HasImageName(HANDLE process, const std::wstring& name) {
  wchar_t path[kLongBufferLength] = {};
  DWORD length = static_cast<DWORD>(kLongBufferLength);
  if (!QueryFullProcessImageNameW(process, 0, path, &length)) return false;
  return juce::File(juce::String(path)).getFileName().equalsIgnoreCase(juce::String(name.c_str()));
}

// The token's TOKEN_USER record with its SID; empty when it cannot be read.
std::vector<BYTE> TokenUserRecord(HANDLE token) {
  DWORD length = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &length);
  if (length < sizeof(TOKEN_USER)) return {};
  std::vector<BYTE> record(length);
  if (!GetTokenInformation(token, TokenUser, record.data(), length, &length)) return {};
  return record;
}

// True when the token's user is the user signed in to the session.
bool IsSessionUsersToken(HANDLE token, DWORD sessionId) {
  HANDLE userToken = nullptr;
  if (!WTSQueryUserToken(sessionId, &userToken)) return false;
  HandleGuard userTokenGuard(userToken);
  std::vector<BYTE> lender = TokenUserRecord(token);
  std::vector<BYTE> user = TokenUserRecord(userToken);
  return !lender.empty() && !user.empty() &&
         EqualSid(reinterpret_cast<TOKEN_USER*>(lender.data())->User.Sid,
                  reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
}

HANDLE CreateTokenFromReferenceProcess(const std::wstring& integritySid, const std::wstring& referenceName,
                                       DWORD sessionId) {
  ProcessSearchResult found{0, 0};
  FindProcessInSession(referenceName, sessionId, found);
  if (found.first == 0) return nullptr;

  HANDLE process = OpenProcess(MAXIMUM_ALLOWED, FALSE, found.first);
  if (process == nullptr) return nullptr;
  HandleGuard processGuard(process);
  // The id may have passed to another program since the search (the sign-in screen, the window manager).
  if (!HasImageName(process, referenceName)) return nullptr;

  HANDLE token = nullptr;
  if (!OpenProcessToken(process, kReferenceTokenAccess, &token)) return nullptr;
  HandleGuard tokenGuard(token);

  // The id may have passed to a process of another session (LocalSystem's too) since the search.
  DWORD tokenSession = 0;
  DWORD returnedLength = 0;
  if (!GetTokenInformation(token, TokenSessionId, &tokenSession, sizeof(tokenSession), &returnedLength) ||
      tokenSession != sessionId) {
    return nullptr;
  }
  // A shell of the session started as another account (runas) lends no token either.
  if (!IsSessionUsersToken(token, sessionId)) return nullptr;

  HANDLE newToken = nullptr;
  if (!DuplicateTokenEx(token, 0, nullptr, SecurityImpersonation, TokenPrimary, &newToken)) return nullptr;

  PSID sid = nullptr;
  if (!ConvertStringSidToSidW(integritySid.c_str(), &sid)) {
    CloseHandle(newToken);
    return nullptr;
  }
  CleanupGuard sidGuard([sid] { LocalFree(sid); });

  TOKEN_MANDATORY_LABEL label{};
  label.Label.Sid = sid;
  label.Label.Attributes = SE_GROUP_INTEGRITY;
  const DWORD labelLength = GetLengthSid(sid) + static_cast<DWORD>(sizeof(TOKEN_MANDATORY_LABEL));
  if (!SetTokenInformation(newToken, TokenIntegrityLevel, &label, labelLength)) {
    CloseHandle(newToken);
    return nullptr;
  }
  DWORD session = sessionId;
  if (!SetTokenInformation(newToken, TokenSessionId, &session, sizeof(session))) {
    CloseHandle(newToken);
    return nullptr;
  }
  return newToken;
}

bool CreateProcessExEx(const std::wstring& commandLine, const std::wstring& workingFolder,
                       const std::wstring& integritySid, const std::wstring& referenceName, DWORD sessionId) {
  if (commandLine.size() >= kLongBufferLength) {
    LOG(ERROR) << "CreateProcessExEx() command line too long, nothing started: " << commandLine.size()
               << " characters";
    return false;
  }
  HANDLE token = CreateTokenFromReferenceProcess(integritySid, referenceName, sessionId);
  if (token == nullptr) {
    LOG(ERROR) << "CreateProcessExEx() failed to get token from: " << Narrow(referenceName);
    return false;
  }
  HandleGuard tokenGuard(token);

  LPVOID environment = nullptr;
  CreateEnvironmentBlock(&environment, token, FALSE);  // without a block the caller's environment is used
  CleanupGuard environmentGuard([environment] {
    if (environment != nullptr) DestroyEnvironmentBlock(environment);
  });

  // Named: without it the process would share the caller's window station, a service's own one, where
  // nothing it shows can be seen.
  wchar_t desktop[] = L"winsta0\\default";
  STARTUPINFOW startupInfo{};
  startupInfo.cb = sizeof(startupInfo);
  startupInfo.lpDesktop = desktop;
  PROCESS_INFORMATION processInfo{};
  std::vector<wchar_t> buffer(kLongBufferLength, L'\0');
  std::wmemcpy(buffer.data(), commandLine.c_str(), commandLine.size());

  bool result = false;
  if (CreateProcessAsUserW(token, nullptr, buffer.data(), nullptr, nullptr, FALSE, kCreationFlags, environment,
                           workingFolder.empty() ? nullptr : workingFolder.c_str(), &startupInfo, &processInfo)) {
    CloseHandle(processInfo.hProcess);
    if (processInfo.hThread != INVALID_HANDLE_VALUE) CloseHandle(processInfo.hThread);
    result = true;
  } else {
    LOG(ERROR) << "CreateProcessExEx() calling CreateProcessAsUserW() failed, error: " << GetLastError();
  }
  return result;
}

}  // namespace

bool FindProcessInSession(const std::wstring& executableName, DWORD sessionId, ProcessSearchResult& result) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  const juce::String name(executableName.c_str());
  PROCESSENTRY32W entry;
  std::memset(&entry, 0, sizeof(entry));
  entry.dwSize = sizeof(entry);
  bool found = false;
  for (BOOL more = Process32FirstW(snapshot, &entry); more && !found; more = Process32NextW(snapshot, &entry)) {
    if (!name.equalsIgnoreCase(juce::String(entry.szExeFile))) continue;
    DWORD entrySession = 0;
    if (!ProcessIdToSessionId(entry.th32ProcessID, &entrySession)) continue;
    if (entrySession == sessionId) {
      result = {entry.th32ProcessID, 0};
      found = true;
    }
  }
  CloseHandle(snapshot);
  return found;
}

bool IsProcessRunningInSession(const std::wstring& executableName, DWORD sessionId) {
  ProcessSearchResult result{0, 0};
  return FindProcessInSession(executableName, sessionId, result) && result.second == 0;
}

std::wstring QuotePath(const std::wstring& path) { return L"\"" + path + L"\""; }

bool ShellExecuteProgram(const std::wstring& file, const std::wstring& parameters) {
  if (file.size() >= kLongBufferLength) {
    LOG(ERROR) << "qmz::ShellExecuteProgram() file path too long, nothing started: " << file.size() << " characters";
    return false;
  }
  std::vector<wchar_t> folder(kLongBufferLength, L'\0');
  std::wmemcpy(folder.data(), file.c_str(), file.size());
  PathRemoveFileSpecW(folder.data());

  SHELLEXECUTEINFOW info;
  std::memset(&info, 0, sizeof(info));
  info.cbSize = sizeof(info);
  info.fMask = kShellExecuteMask;
  info.hwnd = nullptr;
  info.lpVerb = L"open";
  info.lpFile = file.c_str();
  info.lpParameters = parameters.c_str();
  info.lpDirectory = folder.data();
  info.nShow = SW_SHOWNORMAL;
  return ShellExecuteExW(&info) == TRUE;
}

bool ServiceCreateUIAccessProcessInSession(const std::wstring& programPath, DWORD sessionId) {
  const std::wstring referenceName = kReferenceProcess;
  for (int check = 0; check < kReferenceChecks; ++check) {
    if (IsProcessRunningInSession(referenceName, sessionId)) break;
    Sleep(kReferenceCheckIntervalMs);
  }
  if (!IsProcessRunningInSession(referenceName, sessionId)) {
    LOG(ERROR) << "qmz::ServiceCreateUIAccessProcessInSession() reference process not running:\n"
               << "  Name      : " << Narrow(referenceName) << "\n"
               << "  Session ID:" << sessionId;
    return false;
  }
  const std::wstring shellPath = GetExplorerPath();
  const std::wstring commandLine = QuotePath(shellPath) + L" " + QuotePath(programPath);
  if (commandLine.size() >= kShortBufferLength) {
    LOG(ERROR) << "qmz::ServiceCreateUIAccessProcessInSession() command line too long, nothing started: "
               << commandLine.size() << " characters";
    return false;
  }
  std::vector<wchar_t> folder(kLongBufferLength, L'\0');
  std::wmemcpy(folder.data(), shellPath.c_str(), shellPath.size());
  PathRemoveFileSpecW(folder.data());
  return CreateProcessExEx(commandLine, folder.data(), kMediumIntegritySid, referenceName, sessionId);
}

std::wstring GetUserProcessPath() {
  const juce::File folder = juce::File::getSpecialLocation(juce::File::hostApplicationPath).getParentDirectory();
  return folder.getChildFile("PivaloAgent.exe").getFullPathName().toWideCharPointer();
}

std::wstring GetServiceExecutablePath() { return GetPathBesideExecutable(L"PivaloService.exe"); }

std::wstring GetWindowsFolderPath() {
  wchar_t folder[kShortBufferLength] = {};
  GetSystemWindowsDirectoryW(folder, static_cast<UINT>(kShortBufferLength));
  return folder;
}

std::wstring GetExplorerPath() {
  wchar_t path[kLongBufferLength] = {};
  const std::wstring folder = GetWindowsFolderPath();
  std::wmemcpy(path, folder.c_str(), folder.size());
  if (!PathAppendW(path, kReferenceProcess)) return {};
  return path;
}

std::wstring GetPathBesideExecutable(const std::wstring& fileName) {
  wchar_t path[kLongBufferLength] = {};
  const DWORD length = GetModuleFileNameW(nullptr, path, static_cast<DWORD>(kLongBufferLength));
  if (length == 0 || length >= kLongBufferLength) return {};  // no path, or a truncated one
  PathRemoveFileSpecW(path);
  if (!PathAppendW(path, fileName.c_str())) return {};
  return path;
}

}  // namespace qmz
