#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "core/accounts/accounts.h"
#include "core/accounts/token_object.h"
#include "core/objects/handles.h"
#include "core/sessions/sessions.h"
#include "winstandin/winbase.h"
#include "winstandin/wtsapi32.h"

DWORD WINAPI WTSGetActiveConsoleSessionId() { return winstandin::sessions::Load().activeConsole; }

BOOL WINAPI WTSEnumerateSessionsW(HANDLE, DWORD Reserved, DWORD Version, PWTS_SESSION_INFOW* ppSessionInfo,
                                  DWORD* pCount) {
  if (Reserved != 0 || Version != 1 || ppSessionInfo == nullptr || pCount == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto table = winstandin::sessions::Load();
  // One block: the records, then their names; WTSFreeMemory frees it whole.
  size_t size = table.sessions.size() * sizeof(WTS_SESSION_INFOW);
  for (const auto& s : table.sessions) size += (s.winStationName.size() + 1) * sizeof(WCHAR);
  auto* block = static_cast<char*>(std::calloc(1, size == 0 ? 1 : size));
  if (block == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  auto* records = reinterpret_cast<WTS_SESSION_INFOW*>(block);
  auto* names = reinterpret_cast<WCHAR*>(block + table.sessions.size() * sizeof(WTS_SESSION_INFOW));
  for (size_t i = 0; i < table.sessions.size(); ++i) {
    const auto& s = table.sessions[i];
    records[i].SessionId = s.id;
    records[i].State = static_cast<WTS_CONNECTSTATE_CLASS>(s.connectState);
    records[i].pWinStationName = names;
    std::wmemcpy(names, s.winStationName.c_str(), s.winStationName.size() + 1);
    names += s.winStationName.size() + 1;
  }
  *ppSessionInfo = records;
  *pCount = static_cast<DWORD>(table.sessions.size());
  return TRUE;
}

BOOL WINAPI WTSQuerySessionInformationW(HANDLE, DWORD SessionId, WTS_INFO_CLASS WTSInfoClass, LPWSTR* ppBuffer,
                                        DWORD* pBytesReturned) {
  if (ppBuffer == nullptr || pBytesReturned == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto table = winstandin::sessions::Load();
  const auto* session =
      table.Find(SessionId == WTS_CURRENT_SESSION ? winstandin::accounts::OfCurrentProcess().session : SessionId);
  if (session == nullptr) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  switch (WTSInfoClass) {
    case WTSConnectState: {
      auto* state = static_cast<WTS_CONNECTSTATE_CLASS*>(std::malloc(sizeof(WTS_CONNECTSTATE_CLASS)));
      *state = static_cast<WTS_CONNECTSTATE_CLASS>(session->connectState);
      *ppBuffer = reinterpret_cast<LPWSTR>(state);
      *pBytesReturned = sizeof(WTS_CONNECTSTATE_CLASS);
      return TRUE;
    }
    case WTSSessionId: {
      auto* id = static_cast<DWORD*>(std::malloc(sizeof(DWORD)));
      *id = session->id;
      *ppBuffer = reinterpret_cast<LPWSTR>(id);
      *pBytesReturned = sizeof(DWORD);
      return TRUE;
    }
    case WTSWinStationName: {
      size_t bytes = (session->winStationName.size() + 1) * sizeof(WCHAR);
      auto* name = static_cast<WCHAR*>(std::malloc(bytes));
      std::wmemcpy(name, session->winStationName.c_str(), session->winStationName.size() + 1);
      *ppBuffer = name;
      *pBytesReturned = static_cast<DWORD>(bytes);
      return TRUE;
    }
    default:
      SetLastError(ERROR_NOT_SUPPORTED);
      return FALSE;
  }
}

void WINAPI WTSFreeMemory(PVOID pMemory) { std::free(pMemory); }

BOOL WINAPI ProcessIdToSessionId(DWORD dwProcessId, DWORD* pSessionId) {
  if (pSessionId == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto session = winstandin::sessions::OfProcess(dwProcessId);
  if (!session) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *pSessionId = *session;
  return TRUE;
}

BOOL WINAPI WTSQueryUserToken(ULONG SessionId, PHANDLE phToken) {
  if (phToken == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!winstandin::accounts::OfCurrentProcess().HoldsTcbPrivilege()) {
    SetLastError(ERROR_PRIVILEGE_NOT_HELD);
    return FALSE;
  }
  auto table = winstandin::sessions::Load();
  const auto* session = table.Find(SessionId);
  if (session == nullptr) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  if (session->user.empty()) {
    SetLastError(ERROR_NO_TOKEN);
    return FALSE;
  }
  winstandin::accounts::Token token;
  token.user = session->user;
  token.session = session->id;
  token.integrity = winstandin::accounts::kMediumIntegrity;
  token.elevated = false;
  *phToken = winstandin::handles::Insert(
      std::make_shared<winstandin::tokens::TokenObject>(token, TOKEN_ALL_ACCESS, TokenPrimary));
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
