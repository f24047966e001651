// Tokens of the stand-in: a process's token, its duplicate and the changes only LocalSystem may make.
#include <gtest/gtest.h>

#include "Platform/process_api.h"
#include "Platform/session_api.h"
#include "advapi32/sid_text.h"
#include "core/accounts/token_object.h"
#include "core/objects/handles.h"
#include "support/process_test_support.h"
#include "testing/scoped_machine.h"

namespace {

using processtest::AsLocalSystem;
using processtest::Program;
using processtest::UserToken;

const winstandin::accounts::Token& TokenOf(HANDLE token) {
  return winstandin::handles::GetAs<winstandin::tokens::TokenObject>(token)->Token();
}

// Sets the integrity level through a label, as system code does.
BOOL SetIntegrity(HANDLE token, const wchar_t* sidText, DWORD attributes = SE_GROUP_INTEGRITY) {
  PSID sid = nullptr;
  if (!ConvertStringSidToSidW(sidText, &sid)) return FALSE;
  TOKEN_MANDATORY_LABEL label{};
  label.Label.Sid = sid;
  label.Label.Attributes = attributes;
  const BOOL result = SetTokenInformation(token, TokenIntegrityLevel, &label, sizeof(label) + GetLengthSid(sid));
  const DWORD error = GetLastError();
  LocalFree(sid);
  SetLastError(error);
  return result;
}

class TokensTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_shell = std::make_unique<Program>("/bin/sleep", std::vector<std::string>{"30"}, UserToken("alice", 2));
    ASSERT_NE(0u, m_shell->Pid());
  }
  // The shell's token duplicated as a primary token with the access the agent launcher asks for.
  HANDLE DuplicateShellToken(DWORD processAccess = MAXIMUM_ALLOWED) {
    HANDLE process = OpenProcess(processAccess, FALSE, m_shell->Pid());
    EXPECT_NE(nullptr, process);
    HANDLE token = nullptr;
    HANDLE duplicate = nullptr;
    EXPECT_TRUE(OpenProcessToken(process, 0x18B, &token));
    EXPECT_TRUE(DuplicateTokenEx(token, 0, nullptr, SecurityImpersonation, TokenPrimary, &duplicate));
    CloseHandle(token);
    CloseHandle(process);
    return duplicate;
  }

  winstandin::testing::ScopedMachine m_machine;
  std::unique_ptr<Program> m_shell;
};

TEST_F(TokensTest, ProcessTokenHoldsTheProcessUserSessionAndIntegrity) {
  HANDLE token = DuplicateShellToken();
  ASSERT_NE(nullptr, token);
  EXPECT_EQ("alice", TokenOf(token).user);
  EXPECT_EQ(2u, TokenOf(token).session);
  EXPECT_EQ("S-1-16-8192", TokenOf(token).integrity);
  EXPECT_FALSE(TokenOf(token).elevated);
  CloseHandle(token);

  // Without query access to the process there is no token; a token without duplicate access is not copied.
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, m_shell->Pid());
  HANDLE none = nullptr;
  EXPECT_FALSE(OpenProcessToken(process, TOKEN_QUERY, &none));
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
  CloseHandle(process);
  process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, m_shell->Pid());
  HANDLE queryOnly = nullptr;
  ASSERT_TRUE(OpenProcessToken(process, TOKEN_QUERY, &queryOnly));
  EXPECT_FALSE(DuplicateTokenEx(queryOnly, 0, nullptr, SecurityImpersonation, TokenPrimary, &none));
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
  EXPECT_FALSE(OpenProcessToken(nullptr, TOKEN_QUERY, &none));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
  CloseHandle(queryOnly);
  CloseHandle(process);
}

TEST_F(TokensTest, SessionAndRaisedIntegrityNeedLocalSystem) {
  // The caller here is the console user, elevated, but not LocalSystem.
  HANDLE token = DuplicateShellToken();
  DWORD session = 1;
  EXPECT_FALSE(SetTokenInformation(token, TokenSessionId, &session, sizeof(session)));
  EXPECT_EQ(ERROR_PRIVILEGE_NOT_HELD, GetLastError());
  EXPECT_FALSE(SetIntegrity(token, L"S-1-16-12288"));
  EXPECT_EQ(ERROR_PRIVILEGE_NOT_HELD, GetLastError());
  EXPECT_TRUE(SetIntegrity(token, L"S-1-16-4096"));  // lowering is anyone's
  EXPECT_EQ("S-1-16-4096", TokenOf(token).integrity);
  EXPECT_EQ(2u, TokenOf(token).session);
  {
    AsLocalSystem system;
    EXPECT_TRUE(SetTokenInformation(token, TokenSessionId, &session, sizeof(session)));
    EXPECT_TRUE(SetIntegrity(token, L"S-1-16-8192"));
  }
  EXPECT_EQ(1u, TokenOf(token).session);
  EXPECT_EQ("S-1-16-8192", TokenOf(token).integrity);

  struct Case {
    const char* name;
    const wchar_t* sid;
    DWORD attributes;
    DWORD error;
  } bad[] = {
      {"not an integrity SID", L"S-1-5-18", SE_GROUP_INTEGRITY, ERROR_INVALID_PARAMETER},
      {"no integrity attribute", L"S-1-16-8192", 0, ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(SetIntegrity(token, c.sid, c.attributes));
    EXPECT_EQ(c.error, GetLastError());
  }
  EXPECT_FALSE(SetTokenInformation(token, TokenSessionId, &session, 2));
  EXPECT_EQ(ERROR_BAD_LENGTH, GetLastError());
  CloseHandle(token);
}

TEST_F(TokensTest, SessionIsQueriedWithQueryAccessIntoAFourByteBuffer) {
  HANDLE token = DuplicateShellToken();
  DWORD session = 0xFFFF;
  DWORD length = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenSessionId, &session, sizeof(session), &length));
  EXPECT_EQ(2u, session);
  EXPECT_EQ(sizeof(DWORD), length);
  {  // the session that LocalSystem moved the token to
    AsLocalSystem system;
    DWORD moved = 3;
    ASSERT_TRUE(SetTokenInformation(token, TokenSessionId, &moved, sizeof(moved)));
  }
  ASSERT_TRUE(GetTokenInformation(token, TokenSessionId, &session, sizeof(session), &length));
  EXPECT_EQ(3u, session);

  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, m_shell->Pid());
  HANDLE noQuery = nullptr;
  ASSERT_TRUE(OpenProcessToken(process, TOKEN_DUPLICATE, &noQuery));
  CloseHandle(process);
  struct Case {
    const char* name;
    HANDLE token;
    TOKEN_INFORMATION_CLASS tokenClass;
    DWORD bufferLength;
    DWORD* returnLength;
    DWORD error;
    DWORD required;
  } cases[] = {
      {"no token", nullptr, TokenSessionId, 4, &length, ERROR_INVALID_HANDLE, 0},
      {"no query access", noQuery, TokenSessionId, 4, &length, ERROR_ACCESS_DENIED, 0},
      {"a short buffer", token, TokenSessionId, 3, &length, ERROR_INSUFFICIENT_BUFFER, sizeof(DWORD)},
      {"no return length", token, TokenSessionId, 4, nullptr, ERROR_NOACCESS, 0},
      {"a class the stand-in leaves out", token, TokenIntegrityLevel, 4, &length, ERROR_NOT_SUPPORTED, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    length = 0;
    session = 0xFFFF;
    EXPECT_FALSE(GetTokenInformation(c.token, c.tokenClass, &session, c.bufferLength, c.returnLength));
    EXPECT_EQ(c.error, GetLastError());
    EXPECT_EQ(c.required, length);
    EXPECT_EQ(0xFFFFu, session);
  }
  CloseHandle(noQuery);
  CloseHandle(token);
}

// The SID of a token's user (TokenUser: the record, then the SID, in the caller's buffer).
std::string UserSidText(HANDLE token) {
  DWORD length = 0;
  EXPECT_FALSE(GetTokenInformation(token, TokenUser, nullptr, 0, &length));
  EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
  std::vector<BYTE> record(length);
  EXPECT_TRUE(GetTokenInformation(token, TokenUser, record.data(), length, &length));
  PSID sid = reinterpret_cast<TOKEN_USER*>(record.data())->User.Sid;
  EXPECT_EQ(length, sizeof(TOKEN_USER) + GetLengthSid(sid));
  return winstandin::sids::ToText(sid).value_or("");
}

// WTSQueryUserToken gives LocalSystem the token of the user signed in to a session: the same user (by SID) as
// that of the session's shell, another than another user's.
TEST_F(TokensTest, SessionUsersTokenIsLocalSystemsToHaveAndMatchesItsShellsUser) {
  ASSERT_EQ(0, m_machine.Winctl("session logon 2 --user alice"));
  HANDLE token = nullptr;
  EXPECT_FALSE(WTSQueryUserToken(2, &token));  // not LocalSystem
  EXPECT_EQ(ERROR_PRIVILEGE_NOT_HELD, GetLastError());
  AsLocalSystem system;
  const struct {
    const char* name;
    ULONG session;
    DWORD error;
  } refused[] = {
      {"the services' session", 0, ERROR_NO_TOKEN},
      {"the sign-in screen", 1, ERROR_NO_TOKEN},
      {"no such session", 9, ERROR_FILE_NOT_FOUND},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(WTSQueryUserToken(c.session, &token));
    EXPECT_EQ(c.error, GetLastError());
  }
  EXPECT_FALSE(WTSQueryUserToken(2, nullptr));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());

  ASSERT_TRUE(WTSQueryUserToken(2, &token));
  EXPECT_EQ("alice", TokenOf(token).user);
  EXPECT_EQ(2u, TokenOf(token).session);
  HANDLE shell = DuplicateShellToken();
  Program other("/bin/sleep", {"30"}, UserToken("bob", 2));
  HANDLE process = OpenProcess(MAXIMUM_ALLOWED, FALSE, other.Pid());
  HANDLE otherToken = nullptr;
  ASSERT_TRUE(OpenProcessToken(process, TOKEN_QUERY, &otherToken));
  const std::string alice = UserSidText(token);
  EXPECT_EQ(0u, alice.rfind("S-1-5-21-", 0)) << alice;
  EXPECT_EQ(alice, UserSidText(shell));
  EXPECT_NE(alice, UserSidText(otherToken));
  EXPECT_EQ("S-1-5-18", winstandin::accounts::SidOf("SYSTEM"));

  std::vector<BYTE> records[3];
  HANDLE tokens[3] = {token, shell, otherToken};
  for (int i = 0; i < 3; ++i) {
    DWORD length = 0;
    GetTokenInformation(tokens[i], TokenUser, nullptr, 0, &length);
    records[i].resize(length);
    ASSERT_TRUE(GetTokenInformation(tokens[i], TokenUser, records[i].data(), length, &length));
  }
  const auto sidOf = [&](int i) { return reinterpret_cast<TOKEN_USER*>(records[i].data())->User.Sid; };
  EXPECT_TRUE(EqualSid(sidOf(0), sidOf(1)));
  EXPECT_FALSE(EqualSid(sidOf(0), sidOf(2)));
  EXPECT_EQ(ERROR_SUCCESS, GetLastError());
  BYTE malformed[8] = {2, 0, 0, 0, 0, 0, 0, 5};
  EXPECT_FALSE(EqualSid(sidOf(0), malformed));
  EXPECT_EQ(ERROR_INVALID_SID, GetLastError());
  for (HANDLE handle : {token, shell, otherToken, process}) CloseHandle(handle);
  m_machine.Winctl("session logoff 2");
}

TEST_F(TokensTest, StringSids) {
  struct Case {
    const wchar_t* text;
    bool valid;
    DWORD length;
  } cases[] = {
      {L"S-1-16-8192", true, 12},    {L"S-1-5-18", true, 12},   {L"S-1-5-32-544", true, 16},
      {L"S-1-16", true, 8},          {L"S-2-16-8192", false, 0}, {L"S-1-16-x", false, 0},
      {L"S-1-16-4294967296", false, 0}, {L"", false, 0},        {L"S-1", false, 0},
      {L"S-1-16-8192-", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    PSID sid = nullptr;
    EXPECT_EQ(c.valid ? TRUE : FALSE, ConvertStringSidToSidW(c.text, &sid));
    if (c.valid) {
      EXPECT_EQ(c.length, GetLengthSid(sid));
      LocalFree(sid);
    } else {
      EXPECT_EQ(ERROR_INVALID_SID, GetLastError());
    }
  }
}

}  // namespace
