// winctl's session verbs: the table they change and the shell that log-on starts and log-off ends.
#include <gtest/gtest.h>

#include "Platform/session_api.h"
#include "core/sessions/session_shell.h"
#include "core/sessions/sessions.h"
#include "support/process_test_support.h"
#include "testing/scoped_machine.h"

namespace {

TEST(SessionVerbsTest, LogonStartsOneShellAndLogoffEndsTheSessionsProcesses) {
  winstandin::testing::ScopedMachine machine;
  ASSERT_EQ(0, machine.Winctl("session logon 3 --user carol --display :5"));
  ASSERT_EQ(0, machine.Winctl("session logon 3"));  // a second log-on keeps the one shell
  const auto processes = winstandin::session_shell::ProcessesOf(3);
  ASSERT_EQ(1u, processes.size());
  EXPECT_EQ("explorer.exe", std::filesystem::path(processes[0].executable).filename());
  std::string list;
  ASSERT_EQ(0, machine.Winctl("session list", &list));
  EXPECT_NE(std::string::npos, list.find("3 RDP-Tcp#3 active carol :5\n  " + std::to_string(processes[0].pid) +
                                         " explorer.exe\n"))
      << list;

  ASSERT_EQ(0, machine.Winctl("session logoff 3"));
  EXPECT_TRUE(winstandin::session_shell::ProcessesOf(3).empty());
  auto table = winstandin::sessions::Load();
  ASSERT_NE(nullptr, table.Find(3));
  EXPECT_EQ(WTSConnected, table.Find(3)->connectState);
  EXPECT_EQ("", table.Find(3)->user);
}

TEST(SessionVerbsTest, StateConsoleAndConnectionChanges) {
  winstandin::testing::ScopedMachine machine;
  ASSERT_EQ(0, machine.Winctl("session logon 2 --user bob"));
  struct Step {
    const char* words;
    int exitCode;
    int state1;  // the connect states of sessions 1 and 2 and the console session afterwards
    int state2;
    DWORD console;
  } steps[] = {
      {"session lock 1", 0, WTSActive, WTSActive, 1},
      {"session unlock 1", 0, WTSActive, WTSActive, 1},
      {"session state 2 connectquery", 0, WTSActive, WTSConnectQuery, 1},
      {"session connect 2", 0, WTSDisconnected, WTSActive, 2},
      {"session disconnect 2", 0, WTSDisconnected, WTSDisconnected, 0xFFFFFFFF},
      {"session connect 1", 0, WTSActive, WTSDisconnected, 1},
      {"session state 2 sleepy", 2, WTSActive, WTSDisconnected, 1},
      {"session lock 9", 1, WTSActive, WTSDisconnected, 1},
      {"session logon 0", 2, WTSActive, WTSDisconnected, 1},
      {"session logon 2 --display", 2, WTSActive, WTSDisconnected, 1},
      {"session logon 2 --colour red", 2, WTSActive, WTSDisconnected, 1},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.words);
    std::string output;
    EXPECT_EQ(step.exitCode, machine.Winctl(step.words, &output)) << output;
    auto table = winstandin::sessions::Load();
    EXPECT_EQ(step.state1, table.Find(1)->connectState);
    EXPECT_EQ(step.state2, table.Find(2)->connectState);
    EXPECT_EQ(step.console, WTSGetActiveConsoleSessionId());
  }
  // The session attached by connect is the WinStation "Console"; a disconnected one has no WinStation name.
  auto table = winstandin::sessions::Load();
  EXPECT_EQ(L"Console", table.Find(1)->winStationName);
  EXPECT_EQ(L"", table.Find(2)->winStationName);
  machine.Winctl("session logoff 2");
}

}  // namespace
