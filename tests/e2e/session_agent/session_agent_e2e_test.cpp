// The real agent, started by the service's agent control through the session shell, on the X display:
// it runs as the session's user in the session on the session's display at medium integrity, holds its
// single-instance lock per user of the machine, and quits when its exit event is set.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "Common/channel_message.h"
#include "Common/process_util_win32.h"
#include "Platform/session_api.h"
#include "core/process_environment.h"
#include "server_test_support.h"
#include "session_test_support.h"

namespace {

namespace fs = std::filesystem;
using qmz::PivaloService;
using qmz::PivaloServiceTestAccess;
using qmz::testing::CapturedLog;
using processtest::PollUntil;

class SessionAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "needs an X display";
    m_display = display;
    CapturedLog::Install();
    PivaloServiceTestAccess::SetConsoleMode(false);
  }

  void LogOn(uint32_t session, const std::string& user) {
    ASSERT_EQ(0, m_machine.Winctl("session logon " + std::to_string(session) + " --user " + user + " --display " +
                                  m_display));
  }
  std::vector<uint32_t> Agents(uint32_t session) const { return m_machine.Running("PivaloAgent.exe", session); }
  fs::path AgentLog(const std::string& user) const {
    return m_machine.Root() / "Users" / user / "AppData" / "Local" / "Temp" / "Pivalo" / "PivaloAgent.log";
  }
  bool ExitEventExists(uint32_t session) const {
    HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, qmz::GetUserProcessExitEventName(session).c_str());
    if (event != nullptr) CloseHandle(event);
    return event != nullptr;
  }

  std::string m_display;
  sessiontest::SessionMachine m_machine;
  PivaloService m_service;
};

TEST_F(SessionAgentTest, AgentRunsAsTheSessionUserOnItsDisplayAndQuitsOnItsExitEvent) {
  LogOn(1, "user1");
  PivaloServiceTestAccess::OnUserControlCode(m_service, 130);
  ASSERT_EQ(1u, CapturedLog::CountExact("HandleUserControlCodeAsync() user process launched")) << CapturedLog::Text();
  const auto agents = Agents(1);
  ASSERT_EQ(1u, agents.size());
  DWORD session = 0;
  ASSERT_TRUE(ProcessIdToSessionId(agents[0], &session));
  EXPECT_EQ(1u, session);
  const auto environment = winstandin::process_environment::Of(agents[0]).value_or(std::vector<std::string>{});
  const auto value = [&](const char* name) {
    return winstandin::process_environment::Value(environment, name).value_or("(none)");
  };
  EXPECT_EQ("user1", value("WINSTANDIN_USER"));
  EXPECT_EQ("1", value("WINSTANDIN_SESSION"));
  EXPECT_EQ("S-1-16-8192", value("WINSTANDIN_INTEGRITY"));
  EXPECT_EQ(m_display, value("DISPLAY"));

  ASSERT_TRUE(PollUntil([&] { return ExitEventExists(1); }, std::chrono::seconds(30)));
  // Its single-instance lock lies in the /var/tmp of its user in this machine.
  EXPECT_TRUE(fs::exists(m_machine.Root() / "Users" / "user1" / "var" / "tmp" / "juceAppLock_PivaloAgent"));

  PivaloServiceTestAccess::OnUserControlCode(m_service, 131);
  EXPECT_TRUE(PollUntil([&] { return Agents(1).empty(); }, std::chrono::seconds(30)));
  EXPECT_NE(std::string::npos,
            processtest::ReadText(AgentLog("user1")).find("The exit event signaled, process need to close..."));
}

TEST_F(SessionAgentTest, AgentsOfTwoUsersRunSideBySideAndASecondOfOneUserQuits) {
  LogOn(1, "user1");
  LogOn(2, "user2");
  ASSERT_TRUE(PivaloServiceTestAccess::StartUserProcess(m_service, 1)) << CapturedLog::Text();
  ASSERT_TRUE(PivaloServiceTestAccess::StartUserProcess(m_service, 2)) << CapturedLog::Text();
  ASSERT_TRUE(PollUntil([&] { return ExitEventExists(1) && ExitEventExists(2); }, std::chrono::seconds(30)));
  const auto first = Agents(1);
  ASSERT_EQ(1u, first.size());
  EXPECT_EQ(1u, Agents(2).size());

  // Another agent of user1, opened by the shell of session 1: it finds the lock taken and ends.
  ASSERT_TRUE(qmz::ServiceCreateUIAccessProcessInSession(
      (qmz::testing::ExecutableFolder() / "PivaloAgent.exe").wstring(), 1));
  EXPECT_TRUE(PollUntil([&] { return Agents(1).size() == 2; }, std::chrono::seconds(10)));
  EXPECT_TRUE(PollUntil([&] { return Agents(1) == first; }, std::chrono::seconds(30)));
  EXPECT_EQ(1u, Agents(2).size());

  for (DWORD session : {1u, 2u}) {
    HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, qmz::GetUserProcessExitEventName(session).c_str());
    ASSERT_NE(nullptr, event);
    SetEvent(event);
    CloseHandle(event);
  }
  EXPECT_TRUE(PollUntil([&] { return Agents(1).empty() && Agents(2).empty(); }, std::chrono::seconds(30)));
}

}  // namespace
