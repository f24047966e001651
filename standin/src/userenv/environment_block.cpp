// userenv environment blocks: the environment of a token's user in the token's session.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/accounts/accounts.h"
#include "core/objects/handles.h"
#include "core/processes/process_environment.h"
#include "core/sessions/session_environment.h"
#include "core/base/text.h"
#include "core/accounts/token_object.h"
#include "winstandin/userenv.h"
#include "winstandin/winbase.h"

BOOL WINAPI CreateEnvironmentBlock(LPVOID* lpEnvironment, HANDLE hToken, BOOL bInherit) {
  if (lpEnvironment == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  winstandin::accounts::Token token = winstandin::accounts::LocalSystem();  // no token: the system's variables
  if (hToken != nullptr) {
    auto object = winstandin::handles::GetAs<winstandin::tokens::TokenObject>(hToken);
    if (!object) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    // A primary token needs query and duplicate access, an impersonation token query access.
    const DWORD needed = object->Type() == TokenPrimary ? TOKEN_QUERY | TOKEN_DUPLICATE : TOKEN_QUERY;
    if ((object->Access() & needed) != needed) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    token = object->Token();
  }
  std::vector<std::string> entries = winstandin::session_environment::ForToken(token);
  if (bInherit) {  // the caller's variables, under the user's
    std::vector<std::string> merged;
    for (const auto& entry : winstandin::process_environment::Current()) {
      const std::string name = entry.substr(0, entry.find('='));
      if (!winstandin::process_environment::Value(entries, name)) merged.push_back(entry);
    }
    merged.insert(merged.end(), entries.begin(), entries.end());
    entries.swap(merged);
  }
  std::wstring block;
  for (const auto& entry : entries) {
    block += winstandin::text::FromUtf8(entry);
    block += L'\0';
  }
  block += L'\0';
  auto* memory = static_cast<wchar_t*>(std::malloc(block.size() * sizeof(wchar_t)));
  if (memory == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  std::memcpy(memory, block.data(), block.size() * sizeof(wchar_t));
  *lpEnvironment = memory;
  return TRUE;
}

BOOL WINAPI DestroyEnvironmentBlock(LPVOID lpEnvironment) {
  std::free(lpEnvironment);
  return TRUE;
}
