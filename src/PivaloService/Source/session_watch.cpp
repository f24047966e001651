// The service's session watch and agent control: the agent runs in the active console session, started
// at log-on, unlock and control code 130, and asked to quit through its session's exit event.
#include <juce_core/juce_core.h>

#include "Common/channel_message.h"
#include "Common/logging.h"
#include "PivaloService/Source/process_util_win32.h"
#include "Common/scope_guards.h"
#include "Platform/session_api.h"
#include "Platform/windows_api.h"
#include "PivaloService/Source/PivaloService.h"

namespace qmz {

namespace {

constexpr const wchar_t* kUserProcessName = L"PivaloAgent.exe";
constexpr int kFirstAgentChecks = 60;
constexpr int kSecondAgentChecks = 30;
constexpr DWORD kCheckIntervalMs = 1000;
constexpr int kSessionWaitPasses = 10;
constexpr DWORD kSessionWaitIntervalMs = 1000;
constexpr DWORD ControlCodeStartUserProcess = 130;
constexpr DWORD ControlCodeStopUserProcess = 131;
constexpr const char* kConsoleWinStation = "Console";

// The names the helpers of this module log under.
constexpr const char* kLaunchRuvok = "qmz::`anonymous-namespace'::LaunchRuvok";
constexpr const char* kLaunchRuvokInActiveUserSession = "qmz::`anonymous-namespace'::LaunchRuvokInActiveUserSession";
constexpr const char* kGetSessionConnectionState = "qmz::`anonymous-namespace'::GetSessionConnectionState";

std::string Narrow(const std::wstring& text) { return juce::String(text.c_str()).toStdString(); }

bool IsUserProcessRunning(DWORD sessionId) { return IsProcessRunningInSession(kUserProcessName, sessionId); }

bool IsActiveConsoleSession(DWORD sessionId) { return sessionId == WTSGetActiveConsoleSessionId(); }

bool WaitProcessRunningInSession(const std::wstring& processName, DWORD sessionId, int count) {
  for (int pass = 0; pass < count; ++pass) {
    if (IsProcessRunningInSession(processName, sessionId)) return true;
    Sleep(kCheckIntervalMs);
  }
  return false;
}

const char* SessionStateToString(WTS_CONNECTSTATE_CLASS state) {
  switch (state) {
    case WTSActive: return "Active";
    case WTSConnected: return "Connected";
    case WTSConnectQuery: return "Connect Query";
    case WTSShadow: return "Shadow";
    case WTSDisconnected: return "Disconnected";
    case WTSIdle: return "Idle";
    case WTSListen: return "Listen";
    case WTSReset: return "Reset";
    case WTSDown: return "Down";
    case WTSInit: return "Init";
    default: return "Unknown session state";
  }
}

WTS_CONNECTSTATE_CLASS GetSessionConnectionState(DWORD sessionId) {
  LPWSTR buffer = nullptr;
  DWORD bytes = 0;
  const BOOL queried = WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, sessionId, WTSConnectState, &buffer, &bytes);
  const DWORD error = GetLastError();
  WTS_CONNECTSTATE_CLASS state = WTSDown;
  const bool read = queried && buffer != nullptr && bytes == sizeof(DWORD);
  if (read) state = static_cast<WTS_CONNECTSTATE_CLASS>(*reinterpret_cast<const DWORD*>(buffer));
  if (buffer != nullptr) WTSFreeMemory(buffer);
  if (!read) {
    LOG(ERROR) << kGetSessionConnectionState << "() WTSQuerySessionInformation() failed, error = " << error;
  }
  return state;
}

bool WaitSessionToEnterActiveState(DWORD sessionId, int count, int interval) {
  const WTS_CONNECTSTATE_CLASS state = GetSessionConnectionState(sessionId);
  if (state == WTSDisconnected) {
    LOG(WARNING) << "WaitSessionToEnterActiveState() the session is disconnected, id = " << sessionId;
    return false;
  }
  if (state == WTSConnectQuery) {
    LOG(WARNING) << "WaitSessionToEnterActiveState() the session is connecting to client, wait a while, id = "
                 << sessionId;
    for (int pass = 0; pass < count; ++pass) {
      Sleep(static_cast<DWORD>(interval));
      const WTS_CONNECTSTATE_CLASS now = GetSessionConnectionState(sessionId);
      if (now == WTSActive || now == WTSConnected) break;
      if (now == WTSDisconnected) {
        LOG(ERROR) << "WaitSessionToEnterActiveState() sessoin disconnected, session id: " << sessionId;
        return false;
      }
    }
  }
  const WTS_CONNECTSTATE_CLASS last = GetSessionConnectionState(sessionId);
  LOG(INFO) << "WaitSessionToEnterActiveState() session_state: " << SessionStateToString(last);
  return last == WTSActive;
}

void LogLaunch(const char* launcher, const std::wstring& path, DWORD sessionId) {
  LOG(INFO) << launcher << "\n"
            << "  Start PivaloUser.exe, Path = " << Narrow(path) << "\n"
            << "  Session ID = " << sessionId;
}

// Console mode: the agent opens through the shell in the session of the calling process.
bool LaunchRuvok(const std::wstring& commandLine, DWORD sessionId) {
  const std::wstring path = GetUserProcessPath();
  LogLaunch(kLaunchRuvok, path, sessionId);
  if (path.empty() || !juce::File(juce::String(path.c_str())).existsAsFile()) {
    LOG(ERROR) << kLaunchRuvok << "() user process path not found: " << Narrow(path);
    return false;
  }
  return ShellExecuteProgram(path, commandLine);
}

// Service mode: the session's shell opens the agent as the session's user.
bool LaunchRuvokInActiveUserSession(const std::wstring&, DWORD sessionId) {
  if (!WaitSessionToEnterActiveState(sessionId, kSessionWaitPasses, kSessionWaitIntervalMs)) {
    LOG(ERROR) << kLaunchRuvokInActiveUserSession << "() session does not enter active state: " << sessionId;
    return false;
  }
  const std::wstring path = GetUserProcessPath();
  LogLaunch(kLaunchRuvokInActiveUserSession, path, sessionId);
  if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    LOG(ERROR) << kLaunchRuvokInActiveUserSession << "() user process path not found: " << Narrow(path);
    return false;
  }
  const std::wstring shellPath = GetExplorerPath();
  if (GetFileAttributesW(shellPath.c_str()) == INVALID_FILE_ATTRIBUTES) {
    LOG(ERROR) << kLaunchRuvokInActiveUserSession << "() file explorer path not found: " << Narrow(shellPath);
    return false;
  }
  return ServiceCreateUIAccessProcessInSession(path, sessionId);
}

}  // namespace

void PivaloService::OnSessionChange(DWORD eventType, LPVOID eventData) {
  const DWORD sessionId = static_cast<const WTSSESSION_NOTIFICATION*>(eventData)->dwSessionId;
  LOG(INFO) << "qmz::PivaloService::OnSessionChange: Session = " << sessionId << ", Event Type: " << eventType;
  switch (eventType) {
    case WTS_CONSOLE_CONNECT: OnConsoleConnect(sessionId); break;
    case WTS_CONSOLE_DISCONNECT: OnConsoleDisconnect(sessionId); break;
    case WTS_SESSION_LOGON: OnUserLogon(sessionId); break;
    case WTS_SESSION_LOGOFF: OnUserLogoff(sessionId); break;
    case WTS_SESSION_UNLOCK: OnUserUnlock(sessionId); break;
    default: break;
  }
}

void PivaloService::OnConsoleConnect(DWORD) {
  LOG(INFO) << "qmz::PivaloService::OnConsoleConnect";
  ReportServiceStatus();
}

void PivaloService::OnConsoleDisconnect(DWORD) {
  LOG(INFO) << "qmz::PivaloService::OnConsoleDisconnect";
  ReportServiceStatus();
}

void PivaloService::OnUserLogoff(DWORD) {
  LOG(INFO) << "qmz::PivaloService::OnUserLogoff";
  ReportServiceStatus();
}

void PivaloService::OnUserLogon(DWORD sessionId) {
  LOG(INFO) << "qmz::PivaloService::OnUserLogon";
  if (!IsActiveConsoleSession(sessionId)) {
    LOG(WARNING) << "qmz::PivaloService::OnUserLogon() the log on session is not the active session (SHOULD NOT "
                    "HAPPENED), session = "
                 << sessionId;
  } else if (!IsUserProcessRunning(sessionId)) {
    LOG(INFO) << "qmz::PivaloService::OnUserLogon() user process is not running, launch it, session: " << sessionId;
    StartUserProcessDetached("qmz::PivaloService::OnUserLogon", sessionId);
  }
  ReportServiceStatus();
}

void PivaloService::OnUserUnlock(DWORD sessionId) {
  LOG(INFO) << "qmz::PivaloService::OnUserUnlock";
  if (IsActiveConsoleSession(sessionId) && !IsUserProcessRunning(sessionId)) {
    LOG(INFO) << "qmz::PivaloService::OnUserUnlock() user process is not running, launch it, session: " << sessionId;
    StartUserProcessDetached("qmz::PivaloService::OnUserUnlock", sessionId);
  }
  ReportServiceStatus();
}

void PivaloService::OnUserControlCode(DWORD controlCode) {
  LOG(INFO) << "qmz::PivaloService::OnUserControlCode";
  HandleUserControlCodeAsync(controlCode);
  ReportServiceStatus();
}

void PivaloService::StartUserProcessFor(const char* caller, DWORD sessionId) {
  if (StartUserProcess(L"", sessionId)) {
    LOG(INFO) << caller << "() user process launched";
  } else {
    LOG(ERROR) << caller << "() failed to launch user process";
  }
}

void PivaloService::StartUserProcessDetached(const char* caller, DWORD sessionId) {
  RunDetached(caller, [caller, sessionId] { StartUserProcessFor(caller, sessionId); });
}

void PivaloService::HandleUserControlCodeAsync(DWORD controlCode) {
  const DWORD sessionId = WTSGetActiveConsoleSessionId();
  LOG(INFO) << "qmz::PivaloService::HandleUserControlCodeAsync: Session = " << sessionId;
  if (controlCode == ControlCodeStartUserProcess) {
    StartUserProcessDetached("HandleUserControlCodeAsync", sessionId);
  } else if (controlCode == ControlCodeStopUserProcess) {
    StopUserProcess(sessionId);
  }
}

bool PivaloService::WaitSessionToEnterActiveState(DWORD sessionId, int count, int intervalMs) {
  return ::qmz::WaitSessionToEnterActiveState(sessionId, count, intervalMs);
}

bool PivaloService::StartUserProcess(const std::wstring& commandLine, DWORD sessionId) {
  LOG(INFO) << "qmz::PivaloService::StartUserProcess(), Session ID: " << sessionId;
  if (!IsUserProcessRunning(sessionId)) {
    if (s_consoleMode) {
      if (!LaunchRuvok(commandLine, sessionId)) {
        LOG(ERROR) << "qmz::PivaloService::StartUserProcess() failed to launch user process in console mode! Session: "
                   << sessionId;
        return false;
      }
    } else if (!LaunchRuvokInActiveUserSession(commandLine, sessionId)) {
      LOG(ERROR) << "qmz::PivaloService::StartUserProcess() failed to launch user process, session: " << sessionId;
      return false;
    }
    if (!WaitProcessRunningInSession(kUserProcessName, sessionId, kFirstAgentChecks)) {
      LOG(ERROR) << "qmz::PivaloService::StartUserProcess() user process launched but not start running within 60 "
                    "seconds, session: "
                 << sessionId;
      if (!LaunchRuvokInActiveUserSession(commandLine, sessionId)) {
        LOG(ERROR) << "qmz::PivaloService::StartUserProcess() failed to launch user process, session: " << sessionId;
        return false;
      }
      if (!WaitProcessRunningInSession(kUserProcessName, sessionId, kSecondAgentChecks)) {
        LOG(ERROR) << "qmz::PivaloService::StartUserProcess() still not detect user process, but proceed to next step...";
      }
    }
  }
  ProcessSearchResult found{0, 0};
  if (!FindProcessInSession(kUserProcessName, sessionId, found)) {
    LOG(ERROR) << "qmz::PivaloService::StartUserProcess() failed to find the user process, session: " << sessionId;
    return false;
  }
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, found.first);
  CleanupGuard processGuard([process] {
    if (process != nullptr) CloseHandle(process);
  });
  if (process == nullptr) {
    LOG(ERROR) << "qmz::PivaloService::StartUserProcess() OpenProcess() failed, error: " << GetLastError();
    return false;
  }
  LOG(INFO) << "qmz::PivaloService::StartUserProcess() user process launched\n"
            << " Session: " << sessionId << "\n"
            << " PID    : " << found.first;
  if (WaitForSingleObject(process, 0) != WAIT_TIMEOUT) {
    LOG(ERROR) << "qmz::PivaloService::StartUserProcess() the user process is not running, pid = " << found.first;
    return false;
  }
  return true;
}

bool PivaloService::StopUserProcess(DWORD sessionId) {
  LOG(INFO) << "qmz::PivaloService::StopUserProcess() stopping user process, session: " << sessionId;
  const std::wstring name = GetUserProcessExitEventName(sessionId);
  HANDLE exitEvent = OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, name.c_str());
  if (exitEvent != nullptr) {
    SetEvent(exitEvent);
    CloseHandle(exitEvent);
  } else {
    LOG(INFO) << "qmz::PivaloService::StopUserProcess() exit event is empty!";
  }
  return true;
}

bool PivaloService::StopAllUserProcesses() {
  PWTS_SESSION_INFOW sessions = nullptr;
  DWORD count = 0;
  if (!WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count) || sessions == nullptr) {
    LOG(ERROR) << "qmz::PivaloService::StopAllUserProcesses() failed to enumerate sessions!";
    return false;
  }
  for (DWORD i = 0; i < count; ++i) {
    const juce::String winStation(sessions[i].pWinStationName != nullptr ? sessions[i].pWinStationName : L"");
    if (sessions[i].SessionId != 0 && winStation.equalsIgnoreCase(kConsoleWinStation)) {
      StopUserProcess(sessions[i].SessionId);
    }
  }
  WTSFreeMemory(sessions);
  return true;
}

}  // namespace qmz
