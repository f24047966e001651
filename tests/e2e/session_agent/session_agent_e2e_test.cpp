// The real agent, started by the service's agent control through the session shell, on the X display:
// it runs as the session's user in the session on the session's display at medium integrity, holds its
// single-instance lock per user of the machine, and quits when its exit event is set.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "Common/channel_message.h"
#include "PivaloService/Source/process_util_win32.h"
#include "Platform/session_api.h"
#include "core/processes/process_environment.h"
#include "support/server_test_support.h"
#include "support/session_test_support.h"

namespace {

namespace fs = std::filesystem;
using qmz::PivaloService;
using qmz::PivaloServiceTestAccess;
using qmz::testing::CapturedLog;
using processtest::PollUntil;

// Opens and closes of a file from the moment of its construction on.
class LockFileWatch {
 public:
  explicit LockFileWatch(const fs::path& file) : m_fd(inotify_init1(IN_CLOEXEC)) {
    if (m_fd >= 0 && inotify_add_watch(m_fd, file.c_str(), IN_OPEN | IN_CLOSE) < 0) {
      close(m_fd);
      m_fd = -1;
    }
  }
  ~LockFileWatch() {
    if (m_fd >= 0) close(m_fd);
  }
  bool Ready() const { return m_fd >= 0; }

  // An open, then a close after it.
  bool WaitForOpenAndClose(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    bool opened = false;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd ready{m_fd, POLLIN, 0};
      if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
      alignas(inotify_event) char buffer[4096];
      const ssize_t size = read(m_fd, buffer, sizeof(buffer));
      if (size <= 0) return false;
      for (ssize_t at = 0; at < size;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->mask & IN_OPEN) opened = true;
        if (opened && (event->mask & IN_CLOSE)) return true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

 private:
  int m_fd;
};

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
  fs::path LockFile(const std::string& user) const {
    return m_machine.Root() / "Users" / user / "var" / "tmp" / "juceAppLock_PivaloAgent";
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
  PivaloServiceTestAccess::OnUserControlCode(m_service, 130);  // the launch runs on a worker
  ASSERT_TRUE(CapturedLog::WaitFor("HandleUserControlCodeAsync() user process launched")) << CapturedLog::Text();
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
  EXPECT_TRUE(fs::exists(LockFile("user1")));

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

  // Another agent of user1, opened by the shell of session 1: it finds the lock taken and ends. It may live
  // for less than a look at the process list, so its try of the lock is what shows that it ran.
  LockFileWatch lockTries(LockFile("user1"));
  ASSERT_TRUE(lockTries.Ready());
  ASSERT_TRUE(qmz::ServiceCreateUIAccessProcessInSession(
      (qmz::testing::ExecutableFolder() / "PivaloAgent.exe").wstring(), 1));
  EXPECT_TRUE(lockTries.WaitForOpenAndClose(std::chrono::seconds(30)));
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
