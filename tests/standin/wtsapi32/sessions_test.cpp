#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/session_api.h"
#include "testing/scoped_machine.h"
#include "testing/scoped_token.h"

namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string DisplayOrDash() {
  const char* display = std::getenv("DISPLAY");
  return display != nullptr && *display != '\0' ? display : "-";
}

// Before anyone signs in the console session shows the sign-in screen: connected, no user.
TEST(SessionsTest, FreshMachineHasServicesAndTheConsoleSessionAtTheSignInScreen) {
  winstandin::testing::ScopedMachine machine;
  EXPECT_EQ(1u, WTSGetActiveConsoleSessionId());

  PWTS_SESSION_INFOW sessions = nullptr;
  DWORD count = 0;
  ASSERT_TRUE(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count));
  ASSERT_EQ(2u, count);
  EXPECT_EQ(0u, sessions[0].SessionId);
  EXPECT_STREQ(L"Services", sessions[0].pWinStationName);
  EXPECT_EQ(WTSDisconnected, sessions[0].State);
  EXPECT_EQ(1u, sessions[1].SessionId);
  EXPECT_STREQ(L"Console", sessions[1].pWinStationName);
  EXPECT_EQ(WTSConnected, sessions[1].State);
  WTSFreeMemory(sessions);

  std::string out;
  ASSERT_EQ(0, machine.Winctl("session list", &out));
  std::string sessionLines;  // each session's processes follow it, indented
  for (const auto& line : Lines(out)) {
    if (line.rfind("  ", 0) != 0) sessionLines += line + "\n";
  }
  EXPECT_EQ("console 1\n0 Services disconnected - -\n1 Console connected - " + DisplayOrDash() + "\n", sessionLines);
}

TEST(SessionsTest, ProcessSessionComesFromItsEnvironmentElseTheConsole) {
  winstandin::testing::ScopedMachine machine;
  DWORD session = 77;
  ::unsetenv("WINSTANDIN_SESSION");
  // The environment of a running process is fixed at its start: ask about a child started with a session.
  ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
  EXPECT_EQ(1u, session);

  pid_t child = ::fork();
  if (child == 0) {
    const char* env[] = {"WINSTANDIN_SESSION=3", nullptr};
    ::execle("/bin/sleep", "sleep", "5", nullptr, env);
    ::_exit(127);
  }
  DWORD childSession = 0;
  for (int i = 0; i < 200 && childSession != 3; ++i) {
    ProcessIdToSessionId(static_cast<DWORD>(child), &childSession);
    ::usleep(10000);
  }
  EXPECT_EQ(3u, childSession);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);

  EXPECT_FALSE(ProcessIdToSessionId(0x7FFFFFF0u, &session));
}

// WTS_CURRENT_SESSION names the caller's own session: a service's is session 0, which is disconnected.
TEST(SessionsTest, CurrentSessionIsTheCallersOwn) {
  winstandin::testing::ScopedMachine machine;
  ASSERT_EQ(0, machine.Winctl("session logon 1"));
  const struct {
    const char* caller;
    winstandin::accounts::Token token;
    DWORD session;
    WTS_CONNECTSTATE_CLASS state;
  } cases[] = {
      {"a service", winstandin::accounts::LocalSystem(), 0, WTSDisconnected},
      {"the console user", winstandin::testing::ScopedToken::StandardUser(1), 1, WTSActive},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caller);
    winstandin::testing::ScopedToken token(c.token);
    LPWSTR buffer = nullptr;
    DWORD bytes = 0;
    ASSERT_TRUE(WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION, WTSConnectState, &buffer,
                                            &bytes))
        << GetLastError();
    ASSERT_EQ(sizeof(WTS_CONNECTSTATE_CLASS), bytes);
    EXPECT_EQ(c.state, *reinterpret_cast<WTS_CONNECTSTATE_CLASS*>(buffer));
    WTSFreeMemory(buffer);
    ASSERT_TRUE(WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION, WTSSessionId, &buffer,
                                            &bytes));
    EXPECT_EQ(c.session, *reinterpret_cast<DWORD*>(buffer));
    WTSFreeMemory(buffer);
  }
  LPWSTR buffer = nullptr;
  DWORD bytes = 0;
  EXPECT_FALSE(WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, 9, WTSConnectState, &buffer, &bytes));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
}

}  // namespace
