// The service's session watch and agent control on real processes of a stand-in machine, with the helper
// PivaloAgent.exe beside the test binary and the session's shell explorer.exe.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "Common/channel_message.h"
#include "Platform/session_api.h"
#include "core/processes/process_list.h"
#include "core/sessions/sessions.h"
#include "support/server_test_support.h"
#include "support/session_test_support.h"

namespace {

namespace fs = std::filesystem;
using qmz::PivaloService;
using qmz::PivaloServiceTestAccess;
using qmz::testing::CapturedLog;
using sessiontest::SessionMachine;

constexpr const char* kStart = "qmz::PivaloService::StartUserProcess()";

class SessionWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CapturedLog::Install();
    PivaloServiceTestAccess::SetConsoleMode(false);
  }
  void TearDown() override { PivaloServiceTestAccess::SetConsoleMode(false); }

  void AgentMode(const std::string& mode) { std::ofstream(m_machine.Root() / "fake-agent-mode") << mode << "\n"; }
  void LogOn(uint32_t session) { ASSERT_EQ(0, m_machine.Winctl("session logon " + std::to_string(session))); }
  std::vector<uint32_t> Agents(uint32_t session) const { return m_machine.Running("PivaloAgent.exe", session); }
  // The status re-reports since construction: each pending report moves the checkpoint on by one.
  DWORD ReReports() const { return PivaloServiceTestAccess::ServiceStatus(m_service).dwCheckPoint == 0
                                       ? 0
                                       : PivaloServiceTestAccess::ServiceStatus(m_service).dwCheckPoint - 1; }
  std::vector<std::string> Messages() const { return CapturedLog::Messages(); }

  SessionMachine m_machine;
  PivaloService m_service;
};

TEST_F(SessionWatchTest, NotificationsThatStartNothing) {
  const uint32_t agent = m_machine.StartNamed("PivaloAgent.exe", "user1", 1);
  ASSERT_NE(0u, agent);
  struct Case {
    DWORD type;
    DWORD session;
    std::vector<std::string> messages;
    DWORD reReports;
  } cases[] = {
      {WTS_SESSION_LOGON, 1, {"qmz::PivaloService::OnUserLogon"}, 1},  // the agent runs already
      {WTS_SESSION_UNLOCK, 1, {"qmz::PivaloService::OnUserUnlock"}, 1},
      {WTS_SESSION_LOGON, 2,
       {"qmz::PivaloService::OnUserLogon",
        "qmz::PivaloService::OnUserLogon() the log on session is not the active session (SHOULD NOT HAPPENED), "
        "session = 2"},
       1},
      {WTS_SESSION_UNLOCK, 2, {"qmz::PivaloService::OnUserUnlock"}, 1},
      {WTS_CONSOLE_CONNECT, 1, {"qmz::PivaloService::OnConsoleConnect"}, 1},
      {WTS_CONSOLE_DISCONNECT, 1, {"qmz::PivaloService::OnConsoleDisconnect"}, 1},
      {WTS_SESSION_LOGOFF, 2, {"qmz::PivaloService::OnUserLogoff"}, 1},
      {WTS_REMOTE_CONNECT, 1, {}, 0},
      {WTS_REMOTE_DISCONNECT, 1, {}, 0},
      {WTS_SESSION_LOCK, 1, {}, 0},
      {WTS_SESSION_REMOTE_CONTROL, 1, {}, 0},
      {12, 1, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " for session " + std::to_string(c.session));
    CapturedLog::Clear();
    const DWORD before = ReReports();
    PivaloServiceTestAccess::OnSessionChange(m_service, c.type, c.session);
    std::vector<std::string> expected{"qmz::PivaloService::OnSessionChange: Session = " + std::to_string(c.session) +
                                      ", Event Type: " + std::to_string(c.type)};
    expected.insert(expected.end(), c.messages.begin(), c.messages.end());
    EXPECT_EQ(expected, Messages());
    EXPECT_EQ(c.reReports, ReReports() - before);
  }
  EXPECT_EQ(std::vector<uint32_t>{agent}, Agents(1));
}

TEST_F(SessionWatchTest, LogonAndUnlockOfTheActiveSessionStartTheAgentThroughItsShell) {
  LogOn(1);
  for (DWORD type : {WTS_SESSION_LOGON, WTS_SESSION_UNLOCK}) {
    const std::string handler = type == WTS_SESSION_LOGON ? "OnUserLogon" : "OnUserUnlock";
    SCOPED_TRACE(handler);
    CapturedLog::Clear();
    const auto called = std::chrono::steady_clock::now();
    PivaloServiceTestAccess::OnSessionChange(m_service, type, 1);
    // The handler hands the launch to a worker and returns before the agent runs.
    EXPECT_LT(std::chrono::steady_clock::now() - called, std::chrono::seconds(1));
    const std::string name = "qmz::PivaloService::" + handler;
    ASSERT_TRUE(CapturedLog::WaitFor(name + "() user process launched")) << CapturedLog::Text();
    const auto agents = Agents(1);
    ASSERT_EQ(1u, agents.size()) << CapturedLog::Text();
    EXPECT_EQ("user1", winstandin::accounts::OfProcess(agents[0])->user);
    EXPECT_LT(CapturedLog::IndexOf(name + "() user process is not running, launch it, session: 1"),
              CapturedLog::IndexOf(std::string(kStart) + ", Session ID: 1"));
    EXPECT_EQ(1u, CapturedLog::CountExact(std::string(kStart) + " user process launched\n Session: 1\n PID    : " +
                                          std::to_string(agents[0])));
    EXPECT_EQ(name + "() user process launched", Messages().back());
    // The agent quits when asked, through its exit event (code 131), once it has made the event.
    const std::wstring eventName = qmz::GetUserProcessExitEventName(1);
    ASSERT_TRUE(processtest::PollUntil([&] {
      HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, eventName.c_str());
      if (event != nullptr) CloseHandle(event);
      return event != nullptr;
    }));
    PivaloServiceTestAccess::OnUserControlCode(m_service, 131);
    EXPECT_TRUE(processtest::PollUntil([&] { return Agents(1).empty(); }));
    EXPECT_TRUE(fs::exists(m_machine.Root() / ("fake-agent-" + std::to_string(agents[0]) + ".quit")));
  }
}

TEST_F(SessionWatchTest, UserControlCodes) {
  LogOn(1);
  // 131 with no agent: its exit event does not exist.
  PivaloServiceTestAccess::OnUserControlCode(m_service, 131);
  EXPECT_EQ((std::vector<std::string>{"qmz::PivaloService::OnUserControlCode",
                                      "qmz::PivaloService::HandleUserControlCodeAsync: Session = 1",
                                      "qmz::PivaloService::StopUserProcess() stopping user process, session: 1",
                                      "qmz::PivaloService::StopUserProcess() exit event is empty!"}),
            Messages());
  for (DWORD code : {128u, 129u, 132u, 200u, 254u}) {
    SCOPED_TRACE(code);
    CapturedLog::Clear();
    const DWORD before = ReReports();
    PivaloServiceTestAccess::OnUserControlCode(m_service, code);
    EXPECT_EQ((std::vector<std::string>{"qmz::PivaloService::OnUserControlCode",
                                        "qmz::PivaloService::HandleUserControlCodeAsync: Session = 1"}),
              Messages());
    EXPECT_EQ(1u, ReReports() - before);
  }
  // 130 starts the agent, a second 130 finds it running and starts no other.
  for (int round = 0; round < 2; ++round) {
    CapturedLog::Clear();
    PivaloServiceTestAccess::OnUserControlCode(m_service, 130);
    ASSERT_TRUE(CapturedLog::WaitFor("HandleUserControlCodeAsync() user process launched")) << CapturedLog::Text();
    const auto agents = Agents(1);
    ASSERT_EQ(1u, agents.size()) << CapturedLog::Text();
    EXPECT_EQ(round == 0 ? 1u : 0u, CapturedLog::Count("Start PivaloUser.exe")) << CapturedLog::Text();
    EXPECT_EQ(1u, CapturedLog::CountExact(std::string(kStart) + " user process launched\n Session: 1\n PID    : " +
                                          std::to_string(agents[0])));
    EXPECT_EQ("HandleUserControlCodeAsync() user process launched", Messages().back());
  }
}

TEST_F(SessionWatchTest, SessionStatesBeforeALaunch) {
  LogOn(1);
  struct Case {
    const char* state;                  // winctl's name; "gone": the session is not in the table
    std::vector<std::string> messages;  // those of the session wait, in order
    size_t sleeps;
  } cases[] = {
      {"connected", {"WaitSessionToEnterActiveState() session_state: Connected"}, 0},
      {"disconnected", {"WaitSessionToEnterActiveState() the session is disconnected, id = 1"}, 0},
      {"connectquery",
       {"WaitSessionToEnterActiveState() the session is connecting to client, wait a while, id = 1",
        "WaitSessionToEnterActiveState() session_state: Connect Query"},
       10},
      {"gone",
       {"qmz::`anonymous-namespace'::GetSessionConnectionState() WTSQuerySessionInformation() failed, error = 2",
        "qmz::`anonymous-namespace'::GetSessionConnectionState() WTSQuerySessionInformation() failed, error = 2",
        "WaitSessionToEnterActiveState() session_state: Down"},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    auto table = winstandin::sessions::Load();
    if (std::string(c.state) == "gone") {
      table.sessions.erase(table.sessions.begin() + 1);
      winstandin::sessions::Save(table);
    } else {
      ASSERT_EQ(0, m_machine.Winctl(std::string("session state 1 ") + c.state));
    }
    CapturedLog::Clear();
    sessiontest::ResetCalls();
    EXPECT_FALSE(PivaloServiceTestAccess::StartUserProcess(m_service, 1));
    std::vector<std::string> expected{std::string(kStart) + ", Session ID: 1"};
    expected.insert(expected.end(), c.messages.begin(), c.messages.end());
    expected.push_back("qmz::`anonymous-namespace'::LaunchRuvokInActiveUserSession() session does not enter active state: 1");
    expected.push_back(std::string(kStart) + " failed to launch user process, session: 1");
    EXPECT_EQ(expected, Messages());
    EXPECT_EQ(std::vector<DWORD>(c.sleeps, 1000), sessiontest::Sleeps());
    EXPECT_TRUE(Agents(1).empty());
  }
}

TEST_F(SessionWatchTest, ASessionStillConnectingThenActiveGetsTheAgent) {
  LogOn(1);
  ASSERT_EQ(0, m_machine.Winctl("session state 1 connectquery"));
  sessiontest::AfterSleep(2, [] {
    auto table = winstandin::sessions::Load();
    table.Find(1)->connectState = WTSActive;
    winstandin::sessions::Save(table);
  });
  EXPECT_TRUE(PivaloServiceTestAccess::StartUserProcess(m_service, 1)) << CapturedLog::Text();
  EXPECT_EQ(1u, CapturedLog::Count("WaitSessionToEnterActiveState() the session is connecting to client"));
  EXPECT_EQ(1u, CapturedLog::CountExact("WaitSessionToEnterActiveState() session_state: Active"));
  const auto sleeps = sessiontest::Sleeps();
  ASSERT_GE(sleeps.size(), 2u);
  EXPECT_EQ(1000u, sleeps[0]);
  EXPECT_EQ(1000u, sleeps[1]);
  EXPECT_EQ(1u, Agents(1).size());
}

TEST_F(SessionWatchTest, AnAgentThatNeverShowsUpIsLaunchedTwiceThenNotFound) {
  LogOn(1);
  AgentMode("exit");
  EXPECT_FALSE(PivaloServiceTestAccess::StartUserProcess(m_service, 1));
  EXPECT_EQ(std::vector<DWORD>(90, 1000), sessiontest::Sleeps());
  EXPECT_EQ(2u, CapturedLog::Count("qmz::`anonymous-namespace'::LaunchRuvokInActiveUserSession\n  Start PivaloUser.exe"));
  const std::vector<std::string> errors{
      std::string(kStart) + " user process launched but not start running within 60 seconds, session: 1",
      std::string(kStart) + " still not detect user process, but proceed to next step...",
      std::string(kStart) + " failed to find the user process, session: 1"};
  long last = -1;
  for (const auto& error : errors) {
    const long index = CapturedLog::IndexOf(error);
    EXPECT_GT(index, last) << error << "\n" << CapturedLog::Text();
    last = index;
  }
  EXPECT_EQ(errors.back(), Messages().back());
}

TEST_F(SessionWatchTest, AnAgentFoundButAlreadyEndedIsNotRunning) {
  LogOn(1);
  const uint32_t agent = m_machine.StartNamed("PivaloAgent.exe", "user1", 1);
  // The agent ends between the open and the test of its handle.
  sessiontest::AfterOpenProcess([](DWORD pid) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u));
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    pollfd ended{pidfd, POLLIN, 0};
    ::poll(&ended, 1, 10000);
    ::close(pidfd);
  });
  EXPECT_FALSE(PivaloServiceTestAccess::StartUserProcess(m_service, 1));
  const std::string pid = std::to_string(agent);
  EXPECT_EQ((std::vector<std::string>{std::string(kStart) + ", Session ID: 1",
                                      std::string(kStart) + " user process launched\n Session: 1\n PID    : " + pid,
                                      std::string(kStart) + " the user process is not running, pid = " + pid}),
            Messages());
}

TEST_F(SessionWatchTest, InConsoleModeAnAgentOutsideTheSessionIsLaunchedAgainThroughTheShell) {
  LogOn(1);
  PivaloServiceTestAccess::SetConsoleMode(true);
  // The console-mode launch opens the agent in this process's own session (0), where it is not looked for.
  EXPECT_TRUE(PivaloServiceTestAccess::StartUserProcess(m_service, 1)) << CapturedLog::Text();
  EXPECT_EQ(1u, CapturedLog::Count("qmz::`anonymous-namespace'::LaunchRuvok\n  Start PivaloUser.exe"));
  EXPECT_EQ(1u, CapturedLog::Count("not start running within 60 seconds, session: 1"));
  EXPECT_EQ(1u, CapturedLog::Count("qmz::`anonymous-namespace'::LaunchRuvokInActiveUserSession\n  Start PivaloUser.exe"));
  EXPECT_EQ(1u, Agents(0).size());
  EXPECT_EQ(1u, Agents(1).size());
}

TEST_F(SessionWatchTest, StopAllAsksOnlyTheConsoleSessionsAgentToQuit) {
  winstandin::sessions::Table table;
  table.activeConsole = 1;
  table.sessions = {{0, L"Console", WTSDisconnected, "", ""},
                    {1, L"Console", WTSActive, "user1", ""},
                    {2, L"RDP-Tcp#2", WTSActive, "user2", ""},
                    {3, L"CONSOLE", WTSActive, "user3", ""}};
  ASSERT_TRUE(winstandin::sessions::Save(table));
  std::vector<HANDLE> events;
  for (DWORD session = 0; session < 4; ++session) {
    events.push_back(CreateEventW(nullptr, TRUE, FALSE, qmz::GetUserProcessExitEventName(session).c_str()));
  }
  EXPECT_TRUE(PivaloServiceTestAccess::StopAllUserProcesses(m_service));
  const DWORD expected[] = {WAIT_TIMEOUT, WAIT_OBJECT_0, WAIT_TIMEOUT, WAIT_OBJECT_0};
  for (DWORD session = 0; session < 4; ++session) {
    EXPECT_EQ(expected[session], WaitForSingleObject(events[session], 0)) << session;
    CloseHandle(events[session]);
  }
  EXPECT_EQ(2u, CapturedLog::Count("qmz::PivaloService::StopUserProcess() stopping user process, session: "));
}

}  // namespace
