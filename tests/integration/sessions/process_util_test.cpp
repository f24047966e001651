// Starting a program in a user session through the session shell's borrowed token, on real processes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "PivaloService/Source/process_util_win32.h"
#include "support/server_test_support.h"
#include "support/session_test_support.h"

namespace {

namespace fs = std::filesystem;
using qmz::testing::CapturedLog;
using sessiontest::SessionMachine;

class ProcessUtilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CapturedLog::Install();
    // As in the service's process, whose window station is not the interactive one.
    ::setenv("WINSTANDIN_SERVICE", "pivalosvc", 1);
    m_machine.SignIn(1, "user1");
    // A program that reports its user, session, integrity, folder and display beside itself.
    m_program = m_machine.Root() / "Program Files" / "Report Program.exe";
    fs::create_directories(m_program.parent_path());
    std::ofstream(m_program) << "#!/bin/sh\n{ echo \"pwd=$(pwd)\"; env; } > \"$0.part\"; mv \"$0.part\" \"$0.out\"\n";
    fs::permissions(m_program, fs::perms::owner_all);
  }

  void TearDown() override { ::unsetenv("WINSTANDIN_SERVICE"); }

  std::map<std::string, std::string> Report() {
    std::map<std::string, std::string> values;
    for (const auto& line : processtest::Lines(processtest::WaitForFile(m_program.string() + ".out"))) {
      const size_t equals = line.find('=');
      if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return values;
  }

  SessionMachine m_machine;
  fs::path m_program;
};

TEST_F(ProcessUtilTest, ProcessIsFoundWhateverTheCaseOfItsNameAndOnlyInItsOwnSession) {
  const uint32_t shell = m_machine.StartNamed("Explorer.EXE", "alice", 1);
  m_machine.StartNamed("explorer.exe", "bob", 2);
  qmz::ProcessSearchResult result{7, 7};
  ASSERT_TRUE(qmz::FindProcessInSession(L"explorer.exe", 1, result));
  EXPECT_EQ(qmz::ProcessSearchResult(shell, 0), result);
  EXPECT_TRUE(qmz::IsProcessRunningInSession(L"EXPLORER.exe", 1));

  qmz::ProcessSearchResult untouched{7, 7};
  EXPECT_FALSE(qmz::FindProcessInSession(L"explorer.exe", 3, untouched));
  EXPECT_EQ(qmz::ProcessSearchResult(7, 7), untouched);
  EXPECT_FALSE(qmz::IsProcessRunningInSession(L"explorer", 1));
}

TEST_F(ProcessUtilTest, ProgramStartsAsTheShellUserInTheShellSessionAtMediumIntegrity) {
  ASSERT_EQ(0, m_machine.Winctl("session logon 2 --user alice --display :42"));
  ASSERT_TRUE(qmz::ServiceCreateUIAccessProcessInSession(m_program.wstring(), 2)) << CapturedLog::Text();
  auto report = Report();
  // The blanks of the path did not split it: the shell opened the program, in the program's folder.
  EXPECT_EQ(m_program.parent_path().string(), report["pwd"]);
  EXPECT_EQ("alice", report["WINSTANDIN_USER"]);
  EXPECT_EQ("2", report["WINSTANDIN_SESSION"]);
  EXPECT_EQ("S-1-16-8192", report["WINSTANDIN_INTEGRITY"]);
  EXPECT_EQ(":42", report["DISPLAY"]);  // started on the interactive desktop, so on the session's display
  EXPECT_TRUE(sessiontest::Sleeps().empty());
  EXPECT_EQ(0u, CapturedLog::Count("CreateProcessExEx()"));
}

TEST_F(ProcessUtilTest, FirstOfSeveralShellsInTheSessionLendsItsToken) {
  m_machine.SignIn(1, "first");
  m_machine.StartNamed("explorer.exe", "first", 1);
  m_machine.StartNamed("explorer.exe", "second", 1);
  const auto shells = m_machine.Running("explorer.exe", 1);
  ASSERT_EQ(2u, shells.size());
  const std::string lender = winstandin::accounts::OfProcess(shells[0])->user;
  ASSERT_TRUE(qmz::ServiceCreateUIAccessProcessInSession(m_program.wstring(), 1)) << CapturedLog::Text();
  EXPECT_EQ(lender, Report()["WINSTANDIN_USER"]);
}

TEST_F(ProcessUtilTest, WithoutAShellTheStartFailsAfterFiftyOneChecks) {
  m_machine.StartNamed("explorer.exe", "bob", 2);  // another session's shell does not count
  EXPECT_FALSE(qmz::ServiceCreateUIAccessProcessInSession(m_program.wstring(), 1));
  EXPECT_EQ(51, sessiontest::Snapshots());
  EXPECT_EQ(std::vector<DWORD>(50, 1000), sessiontest::Sleeps());
  EXPECT_EQ(1u, CapturedLog::CountExact("qmz::ServiceCreateUIAccessProcessInSession() reference process not running:\n"
                                        "  Name      : explorer.exe\n"
                                        "  Session ID:1"))
      << CapturedLog::Text();
  EXPECT_FALSE(fs::exists(m_program.string() + ".out"));
}

TEST_F(ProcessUtilTest, AShellThatStartsThreeSecondsLateIsFoundAtTheFourthCheck) {
  // The shell starts during the third sleep, after the third check has missed it.
  sessiontest::AfterSnapshot(3, [this] { m_machine.StartNamed("explorer.exe", "user1", 1); });
  ASSERT_TRUE(qmz::ServiceCreateUIAccessProcessInSession(m_program.wstring(), 1)) << CapturedLog::Text();
  EXPECT_EQ(std::vector<DWORD>(3, 1000), sessiontest::Sleeps());
  EXPECT_EQ(6, sessiontest::Snapshots());  // four checks, the check after the wait, the token's find
  EXPECT_EQ("user1", Report()["WINSTANDIN_USER"]);
}

TEST_F(ProcessUtilTest, FailuresOfTheStartAreLoggedAndStartNothing) {
  m_machine.StartNamed("explorer.exe", "user1", 1);
  const std::wstring longPath = L"/" + std::wstring(240, L'p') + L".exe";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::wstring program;
    std::string message;
  } cases[] = {
      {"a command line over 259 characters", [] {}, longPath,
       "qmz::ServiceCreateUIAccessProcessInSession() command line too long, nothing started: "},
      {"no right to move a token to another session",
       [] { ::setenv("WINSTANDIN_USER", "user1", 1); }, m_program.wstring(),
       "CreateProcessExEx() failed to get token from: explorer.exe"},
      {"the shell's file is gone", [this] { fs::remove(m_machine.Root() / "Windows" / "explorer.exe"); },
       m_program.wstring(), "CreateProcessExEx() calling CreateProcessAsUserW() failed, error: 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog::Clear();
    c.arrange();
    EXPECT_FALSE(qmz::ServiceCreateUIAccessProcessInSession(c.program, 1));
    EXPECT_EQ(1u, CapturedLog::Count(c.message)) << CapturedLog::Text();
    ::setenv("WINSTANDIN_USER", "SYSTEM", 1);
  }
  EXPECT_FALSE(fs::exists(m_program.string() + ".out"));
}

// The shell is found in the session, and its id names another process by the time it is opened (the
// shell ended and the id was reused): only the session's shell, run by the session's user, lends its token.
TEST_F(ProcessUtilTest, AShellWhoseIdPassedToAnotherProcessLendsNoToken) {
  const uint32_t shell = m_machine.StartNamed("explorer.exe", "user1", 1);
  const struct {
    const char* name;
    const char* program;
    const char* user;
    uint32_t session;
  } cases[] = {
      {"a LocalSystem process of session 0", "svchost.exe", "SYSTEM", 0},
      {"another user's process of session 2", "svchost.exe", "bob", 2},
      {"the sign-in screen of the session", "LogonUI.exe", "SYSTEM", 1},
      {"another program of the session's user", "dwm.exe", "user1", 1},
      {"a shell of the session started as another account", "explorer.exe", "admin", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog::Clear();
    sessiontest::ReuseProcessId(shell, m_machine.StartNamed(c.program, c.user, c.session));
    EXPECT_FALSE(qmz::ServiceCreateUIAccessProcessInSession(m_program.wstring(), 1));
    EXPECT_EQ(1u, CapturedLog::CountExact("CreateProcessExEx() failed to get token from: explorer.exe"))
        << CapturedLog::Text();
  }
  // Opened as found, the shell lends its token; the report is that of the only program started.
  ASSERT_TRUE(qmz::ServiceCreateUIAccessProcessInSession(m_program.wstring(), 1)) << CapturedLog::Text();
  EXPECT_EQ("user1", Report()["WINSTANDIN_USER"]);
}

TEST_F(ProcessUtilTest, ShellExecuteOpensTheProgramInItsFolderAndRefusesAnOverlongPath) {
  ASSERT_TRUE(qmz::ShellExecuteProgram(m_program.wstring(), L""));
  auto report = Report();
  EXPECT_EQ(m_program.parent_path().string(), report["pwd"]);
  EXPECT_EQ("SYSTEM", report["WINSTANDIN_USER"]);  // the caller's own token
  EXPECT_EQ("0", report["WINSTANDIN_SESSION"]);

  EXPECT_FALSE(qmz::ShellExecuteProgram(m_machine.Root().wstring() + L"/" + std::wstring(520, L'x'), L""));
  EXPECT_EQ(1u, CapturedLog::Count("qmz::ShellExecuteProgram() file path too long, nothing started: ")) << CapturedLog::Text();
  EXPECT_FALSE(qmz::ShellExecuteProgram((m_machine.Root() / "missing.exe").wstring(), L""));
}

TEST_F(ProcessUtilTest, PathsAndQuotes) {
  const fs::path folder = qmz::testing::ExecutableFolder();
  EXPECT_EQ((folder / "PivaloAgent.exe").wstring(), qmz::GetUserProcessPath());
  EXPECT_EQ((folder / "PivaloService.exe").wstring(), qmz::GetServiceExecutablePath());
  EXPECT_EQ((folder / "server_crt.pem").wstring(), qmz::GetPathBesideExecutable(L"server_crt.pem"));
  EXPECT_EQ(L"", qmz::GetPathBesideExecutable(std::wstring(300, L'n')));
  EXPECT_EQ((m_machine.Root() / "Windows").wstring(), qmz::GetWindowsFolderPath());
  EXPECT_EQ((m_machine.Root() / "Windows" / "explorer.exe").wstring(), qmz::GetExplorerPath());
  EXPECT_EQ(L"\"\"", qmz::QuotePath(L""));
  EXPECT_EQ(L"\"/opt/a b/\"c\".exe\"", qmz::QuotePath(L"/opt/a b/\"c\".exe"));
}

}  // namespace
