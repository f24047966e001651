// winctl's session verbs: the table they change and the shell that log-on starts and log-off ends.
#include <gtest/gtest.h>

#include "Platform/session_api.h"
#include "core/sessions/session_shell.h"
#include "core/sessions/sessions.h"
#include "support/process_test_support.h"
#include "testing/scoped_machine.h"

namespace {

// The console shows the sign-in screen (connected, no user, no shell) until a log-on; a logged-off session
// ends with its processes, and the console then shows the sign-in screen of a new session.
TEST(SessionVerbsTest, LogonStartsOneShellAndLogoffEndsTheSession) {
  winstandin::testing::ScopedMachine machine;
  const auto table = [] { return winstandin::sessions::Load(); };
  ASSERT_NE(nullptr, table().Find(1));
  EXPECT_EQ(WTSConnected, table().Find(1)->connectState);
  EXPECT_EQ(L"Console", table().Find(1)->winStationName);
  EXPECT_EQ("", table().Find(1)->user);
  EXPECT_TRUE(winstandin::session_shell::ProcessesOf(1).empty());
  const std::string display = table().Find(1)->display;

  ASSERT_EQ(0, machine.Winctl("session logon 1"));
  EXPECT_EQ(WTSActive, table().Find(1)->connectState);
  EXPECT_EQ("user1", table().Find(1)->user);
  std::string output;
  EXPECT_EQ(1, machine.Winctl("session logon 1", &output));  // a session takes one log-on
  EXPECT_NE(std::string::npos, output.find("a user is signed in to session 1")) << output;
  ASSERT_EQ(1u, winstandin::session_shell::ProcessesOf(1).size());

  ASSERT_EQ(0, machine.Winctl("session logon 3 --user carol --display :5"));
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
  EXPECT_EQ(nullptr, table().Find(3));
  EXPECT_EQ(1u, WTSGetActiveConsoleSessionId());
  EXPECT_EQ(1, machine.Winctl("session logoff 3"));

  ASSERT_EQ(0, machine.Winctl("session logoff 1"));
  EXPECT_TRUE(winstandin::session_shell::ProcessesOf(1).empty());
  EXPECT_EQ(nullptr, table().Find(1));
  ASSERT_EQ(4u, WTSGetActiveConsoleSessionId());  // a session id is not given twice
  auto afterLogoff = table();
  const auto* console = afterLogoff.Find(4);
  ASSERT_NE(nullptr, console);
  EXPECT_EQ(WTSConnected, console->connectState);
  EXPECT_EQ(L"Console", console->winStationName);
  EXPECT_EQ("", console->user);
  EXPECT_EQ(display, console->display);
  ASSERT_EQ(0, machine.Winctl("session logon 4 --user user1"));
  EXPECT_EQ(WTSActive, table().Find(4)->connectState);
  EXPECT_EQ(L"Console", table().Find(4)->winStationName);
  EXPECT_EQ(1u, winstandin::session_shell::ProcessesOf(4).size());
  machine.Winctl("session logoff 4");
}

// A fast user switch: the console attaches to a new session at the sign-in screen, which then logs on.
TEST(SessionVerbsTest, FastUserSwitchAttachesANewSessionThatThenLogsOn) {
  winstandin::testing::ScopedMachine machine;
  ASSERT_EQ(0, machine.Winctl("session logon 1"));
  std::string output;
  ASSERT_EQ(0, machine.Winctl("session connect new", &output));
  EXPECT_EQ("2\n", output);
  auto table = winstandin::sessions::Load();
  EXPECT_EQ(2u, table.activeConsole);
  EXPECT_EQ(WTSDisconnected, table.Find(1)->connectState);
  EXPECT_EQ(L"", table.Find(1)->winStationName);
  EXPECT_EQ("user1", table.Find(1)->user);
  EXPECT_TRUE(table.Find(1)->locked);  // the leaving user's session is locked
  EXPECT_FALSE(table.Find(2)->locked);
  EXPECT_EQ(WTSConnected, table.Find(2)->connectState);
  EXPECT_EQ(L"Console", table.Find(2)->winStationName);
  EXPECT_TRUE(winstandin::session_shell::ProcessesOf(2).empty());
  ASSERT_EQ(0, machine.Winctl("session logon 2 --user bob"));
  table = winstandin::sessions::Load();
  EXPECT_EQ(WTSActive, table.Find(2)->connectState);
  EXPECT_EQ(L"Console", table.Find(2)->winStationName);
  EXPECT_EQ(1u, winstandin::session_shell::ProcessesOf(1).size());  // the first user's session lives on
  EXPECT_EQ(1u, winstandin::session_shell::ProcessesOf(2).size());
  machine.Winctl("session logoff 2");
  machine.Winctl("session logoff 1");
}

// A boot begins with the sessions of a fresh machine, also after an end without a shutdown, and signs the
// console user in; a shutdown ends every session.
TEST(SessionVerbsTest, BootSignsTheConsoleUserInToAFreshSessionTable) {
  winstandin::testing::ScopedMachine machine;
  for (int boot = 0; boot < 2; ++boot) {
    SCOPED_TRACE(boot);
    ASSERT_EQ(0, machine.Winctl("session logon 2 --user bob"));
    ASSERT_EQ(0, machine.Winctl("machine boot --display :7"));
    auto table = winstandin::sessions::Load();
    ASSERT_EQ(2u, table.sessions.size());
    EXPECT_EQ(1u, table.activeConsole);
    ASSERT_NE(nullptr, table.Find(1));
    EXPECT_EQ(WTSActive, table.Find(1)->connectState);
    EXPECT_EQ("user1", table.Find(1)->user);
    EXPECT_EQ(":7", table.Find(1)->display);
    EXPECT_EQ(1u, winstandin::session_shell::ProcessesOf(1).size());
  }
  ASSERT_EQ(0, machine.Winctl("machine shutdown"));
  EXPECT_TRUE(winstandin::session_shell::ProcessesOf(1).empty());
  EXPECT_TRUE(winstandin::session_shell::ProcessesOf(2).empty());
  auto table = winstandin::sessions::Load();
  ASSERT_NE(nullptr, table.Find(1));
  EXPECT_EQ("", table.Find(1)->user);
  EXPECT_EQ(nullptr, table.Find(2));
}

TEST(SessionVerbsTest, StateConsoleAndConnectionChanges) {
  winstandin::testing::ScopedMachine machine;
  ASSERT_EQ(0, machine.Winctl("session logon 1"));
  ASSERT_EQ(0, machine.Winctl("session logon 2 --user bob"));
  struct Step {
    const char* words;
    int exitCode;
    int state1;  // the connect states of sessions 1 and 2 and the console session afterwards
    int state2;
    DWORD console;
  } steps[] = {
      {"session lock 1", 0, WTSActive, WTSActive, 1},
      {"session lock 1", 1, WTSActive, WTSActive, 1},    // locked already
      {"session unlock 1", 0, WTSActive, WTSActive, 1},
      {"session unlock 1", 1, WTSActive, WTSActive, 1},  // not locked
      {"session state 2 connectquery", 0, WTSActive, WTSConnectQuery, 1},
      {"session connect 2", 0, WTSDisconnected, WTSActive, 2},
      // The console passes to the sign-in screen of a new session 3; it has a session again at once.
      {"session disconnect 2", 0, WTSDisconnected, WTSDisconnected, 3},
      {"session lock 3", 1, WTSDisconnected, WTSDisconnected, 3},  // no user to lock
      {"session connect 9", 1, WTSDisconnected, WTSDisconnected, 3},  // no such session: the console stays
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
  // Session 1, locked when it left the console, was unlocked when it came back.
  auto table = winstandin::sessions::Load();
  EXPECT_EQ(L"Console", table.Find(1)->winStationName);
  EXPECT_FALSE(table.Find(1)->locked);
  EXPECT_EQ(L"", table.Find(2)->winStationName);
  machine.Winctl("session logoff 2");
  machine.Winctl("session logoff 1");
}

}  // namespace
