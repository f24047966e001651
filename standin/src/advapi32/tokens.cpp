// advapi32 tokens: a process's token (user, session, integrity level, elevation), its duplicates and
// their changes.
#include <cstring>
#include <memory>
#include <string>

#include "advapi32/sid_text.h"
#include "core/accounts/accounts.h"
#include "core/base/text.h"
#include "core/objects/handles.h"
#include "core/processes/process_object.h"
#include "core/accounts/token_object.h"
#include "winstandin/processthreadsapi.h"
#include "winstandin/winbase.h"

namespace {

using winstandin::tokens::TokenObject;

constexpr const char* kMandatoryLabelPrefix = "S-1-16-";

// The level of an integrity SID text ("S-1-16-8192" is 8192); -1 when it is none.
long long IntegrityLevel(const std::string& sid) {
  if (sid.compare(0, std::strlen(kMandatoryLabelPrefix), kMandatoryLabelPrefix) != 0) return -1;
  const std::string level = sid.substr(std::strlen(kMandatoryLabelPrefix));
  if (level.empty() || level.size() > 10 || level.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::stoll(level);
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

HANDLE InsertToken(const winstandin::accounts::Token& token, ACCESS_MASK access, TOKEN_TYPE type) {
  const ACCESS_MASK granted = (access & MAXIMUM_ALLOWED) != 0 ? TOKEN_ALL_ACCESS : access;
  return winstandin::handles::Insert(std::make_shared<TokenObject>(token, granted, type));
}

}  // namespace

BOOL WINAPI OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, PHANDLE TokenHandle) {
  auto process = winstandin::handles::GetAs<winstandin::processes::ProcessObject>(ProcessHandle);
  if (!process || TokenHandle == nullptr) return Fail(process ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
  if ((process->Access() & (PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION)) == 0) {
    return Fail(ERROR_ACCESS_DENIED);
  }
  // A standard user opens the tokens of its own processes only.
  const auto caller = winstandin::accounts::OfCurrentProcess();
  if (!caller.IsLocalSystem() && !caller.elevated && caller.user != process->Token().user) {
    return Fail(ERROR_ACCESS_DENIED);
  }
  *TokenHandle = InsertToken(process->Token(), DesiredAccess, TokenPrimary);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL WINAPI DuplicateTokenEx(HANDLE hExistingToken, DWORD dwDesiredAccess, LPSECURITY_ATTRIBUTES,
                             SECURITY_IMPERSONATION_LEVEL ImpersonationLevel, TOKEN_TYPE TokenType, PHANDLE phNewToken) {
  auto existing = winstandin::handles::GetAs<TokenObject>(hExistingToken);
  if (!existing) return Fail(ERROR_INVALID_HANDLE);
  if ((existing->Access() & TOKEN_DUPLICATE) == 0) return Fail(ERROR_ACCESS_DENIED);
  if (phNewToken == nullptr || (TokenType != TokenPrimary && TokenType != TokenImpersonation) ||
      ImpersonationLevel < SecurityAnonymous || ImpersonationLevel > SecurityDelegation) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  *phNewToken = InsertToken(existing->Token(), dwDesiredAccess == 0 ? existing->Access() : dwDesiredAccess, TokenType);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL WINAPI GetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass,
                                LPVOID TokenInformation, DWORD TokenInformationLength, PDWORD ReturnLength) {
  auto token = winstandin::handles::GetAs<TokenObject>(TokenHandle);
  if (!token) return Fail(ERROR_INVALID_HANDLE);
  if ((token->Access() & TOKEN_QUERY) == 0) return Fail(ERROR_ACCESS_DENIED);
  if (ReturnLength == nullptr) return Fail(ERROR_NOACCESS);
  switch (TokenInformationClass) {
    case TokenSessionId: {
      *ReturnLength = sizeof(DWORD);
      if (TokenInformationLength < sizeof(DWORD)) return Fail(ERROR_INSUFFICIENT_BUFFER);
      if (TokenInformation == nullptr) return Fail(ERROR_NOACCESS);
      std::memcpy(TokenInformation, &token->Token().session, sizeof(DWORD));
      break;
    }
    case TokenUser: {
      // The record, then the SID it points to, in the caller's buffer.
      const auto sid = winstandin::sids::FromText(winstandin::text::FromUtf8(winstandin::accounts::SidOf(token->Token().user)));
      if (!sid) return Fail(ERROR_INVALID_SID);
      *ReturnLength = static_cast<DWORD>(sizeof(TOKEN_USER) + sid->size());
      if (TokenInformationLength < *ReturnLength) return Fail(ERROR_INSUFFICIENT_BUFFER);
      if (TokenInformation == nullptr) return Fail(ERROR_NOACCESS);
      auto* record = static_cast<TOKEN_USER*>(TokenInformation);
      BYTE* sidBytes = static_cast<BYTE*>(TokenInformation) + sizeof(TOKEN_USER);
      std::memcpy(sidBytes, sid->data(), sid->size());
      record->User.Sid = sidBytes;
      record->User.Attributes = 0;
      break;
    }
    default:
      return Fail(ERROR_NOT_SUPPORTED);
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL WINAPI SetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass,
                                LPVOID TokenInformation, DWORD TokenInformationLength) {
  auto token = winstandin::handles::GetAs<TokenObject>(TokenHandle);
  if (!token) return Fail(ERROR_INVALID_HANDLE);
  const bool callerHoldsTcb = winstandin::accounts::OfCurrentProcess().HoldsTcbPrivilege();
  switch (TokenInformationClass) {
    case TokenSessionId: {
      if ((token->Access() & TOKEN_ADJUST_SESSIONID) == 0) return Fail(ERROR_ACCESS_DENIED);
      if (TokenInformation == nullptr || TokenInformationLength < sizeof(DWORD)) return Fail(ERROR_BAD_LENGTH);
      if (!callerHoldsTcb) return Fail(ERROR_PRIVILEGE_NOT_HELD);
      std::memcpy(&token->Token().session, TokenInformation, sizeof(DWORD));
      break;
    }
    case TokenIntegrityLevel: {
      if ((token->Access() & TOKEN_ADJUST_DEFAULT) == 0) return Fail(ERROR_ACCESS_DENIED);
      if (TokenInformation == nullptr || TokenInformationLength < sizeof(TOKEN_MANDATORY_LABEL)) {
        return Fail(ERROR_BAD_LENGTH);
      }
      const auto* label = static_cast<const TOKEN_MANDATORY_LABEL*>(TokenInformation);
      const auto sid = winstandin::sids::ToText(label->Label.Sid);
      const long long level = sid ? IntegrityLevel(*sid) : -1;
      if (level < 0 || (label->Label.Attributes & SE_GROUP_INTEGRITY) == 0) return Fail(ERROR_INVALID_PARAMETER);
      if (level > IntegrityLevel(token->Token().integrity) && !callerHoldsTcb) return Fail(ERROR_PRIVILEGE_NOT_HELD);
      token->Token().integrity = *sid;
      break;
    }
    default:
      return Fail(ERROR_NOT_SUPPORTED);
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
