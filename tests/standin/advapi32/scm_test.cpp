// The stand-in control manager with a real service process: the services database, the start as
// LocalSystem in session 0, controls on the dispatcher thread one after another, status reports and their
// history, deletion of a running service, a service process that dies, and what a standard user may do.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/session_api.h"
#include "Platform/windows_api.h"
#include "core/base/text.h"
#include "core/services/service_control.h"
#include "core/services/service_database.h"
#include "core/sessions/sessions.h"
#include "support/poll_until.h"
#include "support/text_files.h"
#include "testing/scoped_machine.h"

namespace {

using winstandin::testing::ScopedMachine;

using qmz::testing::Lines;
using qmz::testing::PollUntil;
using qmz::testing::ReadText;

// The value after "key " in a line of the notes.
std::string Field(const std::string& line, const std::string& key) {
  std::istringstream in(line);
  std::string word;
  while (in >> word) {
    if (word == key && in >> word) return word;
  }
  return {};
}

class ScmTest : public ::testing::Test {
 protected:
  void Create(const std::string& options = "", const std::string& name = "testsvc") {
    const std::string binaryPath = "\"" + std::string(TEST_SERVICE_PATH) + "\" " + Notes().string() + options;
    ASSERT_EQ(0, machine.Winctl("sc create " + name + " '" + binaryPath + "' auto"));
  }
  std::filesystem::path Notes() const { return machine.Root() / "notes"; }
  std::vector<std::string> NoteLines() const { return Lines(ReadText(Notes())); }
  bool WaitForNote(const std::string& text) const {
    return PollUntil([&] { return ReadText(Notes()).find(text) != std::string::npos; });
  }
  std::string NoteStartingWith(const std::string& prefix) const {
    for (const auto& line : NoteLines()) {
      if (line.rfind(prefix, 0) == 0) return line;
    }
    return {};
  }
  SERVICE_STATUS QueryStatus(const wchar_t* name = L"testsvc") {
    SERVICE_STATUS status{};
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = OpenServiceW(manager, name, SERVICE_QUERY_STATUS);
    EXPECT_NE(nullptr, service);
    EXPECT_TRUE(QueryServiceStatus(service, &status));
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return status;
  }
  // ControlService on a service handle with every control right; the error code (0 on success).
  DWORD Control(DWORD control, SERVICE_STATUS* status = nullptr) {
    SERVICE_STATUS local{};
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = OpenServiceW(manager, L"testsvc", SERVICE_ALL_ACCESS);
    EXPECT_NE(nullptr, service);
    const BOOL done = ControlService(service, control, status != nullptr ? status : &local);
    const DWORD error = done ? 0 : GetLastError();
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return error;
  }

  ScopedMachine machine;
};

TEST_F(ScmTest, ProgramNotStartedAsServiceFailsAtOnce) {
  const std::string command = "env -u WINSTANDIN_SERVICE '" + std::string(TEST_SERVICE_PATH) + "' " + Notes().string();
  ASSERT_EQ(0, std::system(command.c_str()));
  EXPECT_NE("", NoteStartingWith("dispatcher 0 error 1063"));

  // Nor does a process that only carries the variable (a child of a service) connect.
  const std::string impostor = "WINSTANDIN_SERVICE=testsvc " + command;
  Create();
  ASSERT_EQ(0, std::system(impostor.c_str()));
  size_t failures = 0;
  for (const auto& line : NoteLines()) failures += line == "dispatcher 0 error 1063" ? 1u : 0u;
  EXPECT_EQ(2u, failures) << ReadText(Notes());
}

TEST_F(ScmTest, DatabaseHoldsWhatTheInstallerWrote) {
  Create();
  std::string output;
  ASSERT_EQ(0, machine.Winctl("reg get 'HKLM\\SYSTEM\\CurrentControlSet\\Services\\testsvc' ImagePath", &output));
  EXPECT_NE(std::string::npos, output.find(TEST_SERVICE_PATH)) << output;
  const auto config = winstandin::services::Load(L"TESTSVC");  // names compare without regard to case
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(SERVICE_WIN32_OWN_PROCESS, config->type);
  EXPECT_EQ(SERVICE_AUTO_START, config->start);
  EXPECT_EQ(SERVICE_ERROR_NORMAL, config->errorControl);
  EXPECT_EQ(L"testsvc", config->displayName);
  EXPECT_EQ(L"LocalSystem", config->objectName);

  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
  ASSERT_NE(nullptr, manager);
  EXPECT_EQ(nullptr, CreateServiceW(manager, L"TestSvc", L"x", SERVICE_QUERY_STATUS, SERVICE_WIN32_OWN_PROCESS,
                                    SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, L"/bin/true", nullptr, nullptr, nullptr,
                                    nullptr, nullptr));
  EXPECT_EQ(ERROR_SERVICE_EXISTS, GetLastError());
  EXPECT_EQ(nullptr, OpenServiceW(manager, L"missing", SERVICE_QUERY_STATUS));
  EXPECT_EQ(ERROR_SERVICE_DOES_NOT_EXIST, GetLastError());
  SC_HANDLE service = OpenServiceW(manager, L"testsvc", SERVICE_ALL_ACCESS);
  ASSERT_NE(nullptr, service);
  SERVICE_STATUS status{};
  EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(ERROR_SERVICE_NOT_ACTIVE, GetLastError());
  EXPECT_EQ(SERVICE_STOPPED, status.dwCurrentState);
  EXPECT_TRUE(DeleteService(service));  // stopped: it goes at once
  EXPECT_FALSE(DeleteService(service));
  EXPECT_EQ(ERROR_SERVICE_MARKED_FOR_DELETE, GetLastError());
  EXPECT_TRUE(CloseServiceHandle(service));
  EXPECT_FALSE(CloseServiceHandle(service));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
  EXPECT_FALSE(winstandin::services::Exists(L"testsvc"));
  CloseServiceHandle(manager);
}

TEST_F(ScmTest, StartedServiceRunsAsLocalSystemWithItsControlsOnTheDispatcherThread) {
  Create();
  ASSERT_EQ(0, machine.Winctl("sc start testsvc"));
  ASSERT_TRUE(PollUntil([&] { return QueryStatus().dwCurrentState == SERVICE_RUNNING; }));
  EXPECT_EQ(0x85u, QueryStatus().dwControlsAccepted);
  EXPECT_EQ(1056u, winstandin::scm::Start(L"testsvc"));  // ERROR_SERVICE_ALREADY_RUNNING

  EXPECT_NE("", NoteStartingWith("token SYSTEM session 0 elevated 1 display -")) << ReadText(Notes());
  const std::string mainThread = Field(NoteStartingWith("main thread"), "thread");
  const std::string serviceMain = NoteStartingWith("servicemain thread");
  EXPECT_NE(mainThread, Field(serviceMain, "thread"));
  EXPECT_EQ("1", Field(serviceMain, "argc"));
  EXPECT_EQ("testsvc", Field(serviceMain, "name"));
  EXPECT_TRUE(PollUntil([&] {
    return ReadText(winstandin::scm::OutputFile(L"testsvc")).find("to standard output") != std::string::npos;
  }));

  EXPECT_EQ(0u, Control(128));
  EXPECT_EQ(0u, Control(SERVICE_CONTROL_INTERROGATE));
  EXPECT_EQ(ERROR_CALL_NOT_IMPLEMENTED, Control(201));  // the handler's own error
  EXPECT_EQ(ERROR_INVALID_PARAMETER, Control(SERVICE_CONTROL_SHUTDOWN));  // only the manager sends it
  EXPECT_EQ(ERROR_INVALID_PARAMETER, Control(100));
  SERVICE_STATUS status{};
  EXPECT_EQ(ERROR_INVALID_SERVICE_CONTROL, Control(SERVICE_CONTROL_PARAMCHANGE, &status));  // not accepted
  EXPECT_EQ(SERVICE_RUNNING, status.dwCurrentState);
  std::string output;
  EXPECT_EQ(1, machine.Winctl("sc control testsvc 6", &output));
  EXPECT_NE(std::string::npos, output.find("error 1052")) << output;
  EXPECT_EQ(0, machine.Winctl("sc control testsvc 100"));  // the manager sends any control without an accept bit

  // A session change of the machine reaches the running service that accepts it.
  ASSERT_EQ(0, machine.Winctl("session lock 1"));
  ASSERT_TRUE(WaitForNote("control 14"));
  const std::string sessionChange = NoteStartingWith("control 14");
  EXPECT_EQ(std::to_string(WTS_SESSION_LOCK), Field(sessionChange, "event"));
  EXPECT_EQ("1", Field(sessionChange, "session"));
  EXPECT_EQ(std::to_string(sizeof(WTSSESSION_NOTIFICATION)), Field(sessionChange, "size"));

  for (const auto& line : NoteLines()) {
    if (line.rfind("control", 0) != 0) continue;
    EXPECT_EQ(mainThread, Field(line, "thread")) << line;
    EXPECT_EQ("ok", Field(line, "context")) << line;
  }
  std::vector<std::string> codes;
  for (const auto& line : NoteLines()) {
    if (line.rfind("control", 0) == 0) codes.push_back(Field(line, "control"));
  }
  EXPECT_EQ((std::vector<std::string>{"128", "4", "201", "100", "14"}), codes);

  EXPECT_EQ(0, machine.Winctl("sc stop testsvc", &output));
  EXPECT_NE(std::string::npos, output.find("STOPPED")) << output;
  ASSERT_TRUE(WaitForNote("dispatcher 1 error 0"));
  EXPECT_EQ(ERROR_SERVICE_NOT_ACTIVE, Control(SERVICE_CONTROL_STOP));
  EXPECT_EQ((std::vector<std::string>{
                "START_PENDING type=0x10 controls=0x85 exit=0 specific=0 checkpoint=0 waithint=0",
                "RUNNING type=0x10 controls=0x85 exit=0 specific=0 checkpoint=0 waithint=0",
                "STOPPED type=0x10 controls=0x85 exit=0 specific=0 checkpoint=0 waithint=0"}),
            winstandin::scm::History(L"testsvc"));
}

// The session changes of log-ons, a fast user switch, disconnections and log-offs, in the order and with the
// event types that Windows sends them.
TEST_F(ScmTest, SessionChangesReachTheServiceAsWindowsSendsThem) {
  Create();
  ASSERT_EQ(0, machine.Winctl("sc start testsvc"));
  ASSERT_TRUE(PollUntil([&] { return QueryStatus().dwCurrentState == SERVICE_RUNNING; }));
  const auto sessionChanges = [&] {
    std::vector<std::string> changes;
    for (const auto& line : NoteLines()) {
      if (line.rfind("control 14 ", 0) == 0) changes.push_back(Field(line, "event") + "/" + Field(line, "session"));
    }
    return changes;
  };
  const struct {
    const char* words;
    std::vector<std::string> changes;  // event type/session, in order
    const char* output;
  } steps[] = {
      {"session logon 1", {"5/1"}, ""},                    // the console user signs in
      {"session logon 2 --user bob", {"5/2"}, ""},         // a remote session
      {"session disconnect 2", {"4/2"}, ""},               // a remote session's disconnection
      {"session connect new", {"2/1", "1/3"}, "3\n"},      // fast user switch: a new session at the console
      {"session logon 3 --user carol", {"5/3"}, ""},       // which then logs on
      {"session disconnect 3", {"2/3"}, ""},               // the console's disconnection
      {"session connect 3", {"1/3"}, ""},
      {"session logoff 3", {"6/3", "1/4"}, ""},             // the console shows the sign-in of a new session
      {"session logoff 1", {"6/1"}, ""},
  };
  std::vector<std::string> expected;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.words);
    std::string output;
    ASSERT_EQ(0, machine.Winctl(step.words, &output)) << output;
    EXPECT_EQ(step.output, output);
    expected.insert(expected.end(), step.changes.begin(), step.changes.end());
    EXPECT_TRUE(PollUntil([&] { return sessionChanges().size() >= expected.size(); }));
    EXPECT_EQ(expected, sessionChanges());
  }
  // Ended sessions leave the table; the new console session waits at the sign-in screen.
  auto table = winstandin::sessions::Load();
  ASSERT_EQ(3u, table.sessions.size());
  EXPECT_EQ(nullptr, table.Find(1));
  EXPECT_EQ(nullptr, table.Find(3));
  EXPECT_EQ(4u, table.activeConsole);
  const auto* console = table.Find(4);
  ASSERT_NE(nullptr, console);
  EXPECT_EQ(WTSConnected, console->connectState);
  EXPECT_EQ(L"Console", console->winStationName);
  EXPECT_EQ("", console->user);
  machine.Winctl("session logoff 2");
  EXPECT_EQ(0, machine.Winctl("sc stop testsvc"));
}

// The log-on notice goes out as the user signs in, before the session's shell starts, so a service may find
// no shell yet; it goes out also when the shell cannot start.
TEST_F(ScmTest, LogonIsNoticedBeforeTheShellStarts) {
  Create();
  ASSERT_EQ(0, machine.Winctl("sc start testsvc"));
  ASSERT_TRUE(PollUntil([&] { return QueryStatus().dwCurrentState == SERVICE_RUNNING; }));
  std::filesystem::remove(machine.Root() / "Windows" / "explorer.exe");
  std::string output;
  EXPECT_EQ(1, machine.Winctl("session logon 1", &output));
  EXPECT_NE(std::string::npos, output.find("the shell of session 1 did not start")) << output;
  EXPECT_TRUE(WaitForNote("control 14 thread"));
  EXPECT_EQ(std::to_string(WTS_SESSION_LOGON), Field(NoteStartingWith("control 14"), "event"));
  EXPECT_EQ(WTSActive, winstandin::sessions::Load().Find(1)->connectState);
  EXPECT_EQ(0, machine.Winctl("sc stop testsvc"));
}

TEST_F(ScmTest, ControlsReachTheHandlerOneAfterAnother) {
  Create(" --slow");
  ASSERT_EQ(0, winstandin::scm::Start(L"testsvc"));
  ASSERT_TRUE(PollUntil([&] { return QueryStatus().dwCurrentState == SERVICE_RUNNING; }));
  std::thread first([&] { EXPECT_EQ(0u, Control(200)); });
  std::thread second([&] { EXPECT_EQ(0u, Control(200)); });
  first.join();
  second.join();
  std::vector<std::string> slow;
  for (const auto& line : NoteLines()) {
    if (line.rfind("control 200", 0) == 0) slow.push_back(line.substr(line.rfind(' ') + 1));
  }
  EXPECT_EQ((std::vector<std::string>{"begin", "end", "begin", "end"}), slow);
  EXPECT_EQ(0, machine.Winctl("sc stop testsvc"));
}

TEST_F(ScmTest, RunningServiceMarkedForDeletionGoesWhenItStops) {
  Create(" --stay");
  ASSERT_EQ(0, winstandin::scm::Start(L"testsvc"));
  ASSERT_TRUE(PollUntil([&] { return QueryStatus().dwCurrentState == SERVICE_RUNNING; }));
  ASSERT_EQ(0, machine.Winctl("sc delete testsvc"));
  std::string output;
  EXPECT_EQ(0, machine.Winctl("reg get 'HKLM\\SYSTEM\\CurrentControlSet\\Services\\testsvc' DeleteFlag", &output));
  EXPECT_NE(std::string::npos, output.find('1')) << output;
  EXPECT_EQ(1, machine.Winctl("sc delete testsvc", &output));
  EXPECT_NE(std::string::npos, output.find("error 1072")) << output;
  EXPECT_EQ(1, machine.Winctl("sc create testsvc /bin/true", &output));
  EXPECT_NE(std::string::npos, output.find("error 1072")) << output;

  SERVICE_STATUS status{};
  EXPECT_EQ(0u, Control(SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(SERVICE_STOP_PENDING, status.dwCurrentState);
  EXPECT_EQ(ERROR_SERVICE_CANNOT_ACCEPT_CTRL, Control(SERVICE_CONTROL_STOP));  // a program's stop waits
  EXPECT_TRUE(winstandin::services::Exists(L"testsvc"));
  EXPECT_EQ(0, machine.Winctl("sc control testsvc 5"));  // the manager's shutdown reaches it
  EXPECT_FALSE(winstandin::services::Exists(L"testsvc"));
}

TEST_F(ScmTest, ServiceProcessThatDiesIsSeenAsStopped) {
  Create();
  ASSERT_EQ(0, winstandin::scm::Start(L"testsvc"));
  ASSERT_TRUE(PollUntil([&] { return QueryStatus().dwCurrentState == SERVICE_RUNNING; }));
  const pid_t pid = winstandin::scm::ProcessOf(L"testsvc");
  ASSERT_GT(pid, 0);
  ASSERT_EQ(0, machine.Winctl("sc delete testsvc"));
  ASSERT_EQ(0, ::kill(pid, SIGKILL));
  EXPECT_TRUE(PollUntil([&] { return winstandin::scm::Query(L"testsvc").state == SERVICE_STOPPED; }));
  EXPECT_FALSE(winstandin::services::Exists(L"testsvc"));
}

TEST_F(ScmTest, StandardUserMayQueryButNotCreateOrDelete) {
  Create();
  std::string output;
  EXPECT_EQ(1, machine.Winctl("runas standard -- '" + std::string(WINCTL_PATH) + "' sc create other /bin/true", &output));
  EXPECT_NE(std::string::npos, output.find("OpenSCManagerW failed: error 5")) << output;
  EXPECT_EQ(1, machine.Winctl("runas standard -- '" + std::string(WINCTL_PATH) + "' sc delete testsvc", &output));
  EXPECT_NE(std::string::npos, output.find("OpenServiceW failed: error 5")) << output;
  EXPECT_EQ(0, machine.Winctl("runas admin -- '" + std::string(WINCTL_PATH) + "' sc create other /bin/true", &output))
      << output;
  // winctl starts and stops a service as sc.exe does: with the caller's token.
  EXPECT_EQ(1, machine.Winctl("runas standard -- '" + std::string(WINCTL_PATH) + "' sc start testsvc", &output));
  EXPECT_NE(std::string::npos, output.find("OpenServiceW failed: error 5")) << output;
  EXPECT_EQ(SERVICE_STOPPED, QueryStatus().dwCurrentState);
  ASSERT_EQ(0, machine.Winctl("runas admin -- '" + std::string(WINCTL_PATH) + "' sc start testsvc", &output)) << output;
  EXPECT_EQ(1, machine.Winctl("runas standard -- '" + std::string(WINCTL_PATH) + "' sc stop testsvc", &output));
  EXPECT_NE(std::string::npos, output.find("OpenServiceW failed: error 5")) << output;
  EXPECT_EQ(SERVICE_RUNNING, QueryStatus().dwCurrentState);
  EXPECT_EQ(0, machine.Winctl("runas admin -- '" + std::string(WINCTL_PATH) + "' sc stop testsvc", &output)) << output;

  ::setenv("WINSTANDIN_USER", "user1", 1);
  ::setenv("WINSTANDIN_ELEVATED", "0", 1);
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_QUERY_LOCK_STATUS);
  EXPECT_NE(nullptr, manager);
  EXPECT_EQ(nullptr, OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
  SC_HANDLE service = OpenServiceW(manager, L"testsvc", SERVICE_QUERY_STATUS | SERVICE_USER_DEFINED_CONTROL);
  EXPECT_NE(nullptr, service);
  EXPECT_EQ(nullptr, OpenServiceW(manager, L"testsvc", DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS));
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
  SERVICE_STATUS status{};
  EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));  // the handle lacks SERVICE_STOP
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  ::unsetenv("WINSTANDIN_USER");
  ::unsetenv("WINSTANDIN_ELEVATED");
}

// sc.exe's stop goes through ControlService: a service that is still stopping refuses another stop.
TEST_F(ScmTest, StopOfAPendingServiceIsRefused) {
  Create(" --stay");
  ASSERT_EQ(0, machine.Winctl("sc start testsvc"));
  ASSERT_TRUE(PollUntil([&] { return QueryStatus().dwCurrentState == SERVICE_RUNNING; }));
  std::string output;
  ASSERT_EQ(0, machine.Winctl("sc stop testsvc", &output)) << output;
  EXPECT_NE(std::string::npos, output.find("STOP_PENDING")) << output;
  EXPECT_EQ(1, machine.Winctl("sc stop testsvc", &output));
  EXPECT_NE(std::string::npos, output.find("error 1061")) << output;
  int stops = 0;
  for (const auto& line : NoteLines()) stops += line.rfind("control 1 ", 0) == 0 ? 1 : 0;
  EXPECT_EQ(1, stops);
  ::kill(winstandin::scm::ProcessOf(L"testsvc"), SIGKILL);
}

// At shutdown every service gets the control at once and about 20 s in all to stop; then the processes
// of those that have not stopped are ended.
TEST_F(ScmTest, ShutdownGivesTheServicesTwentySecondsInAllThenEndsThem) {
  Create(" --block-shutdown", "hang1");
  Create(" --block-shutdown", "hang2");
  Create();
  std::vector<pid_t> processes;
  for (const char* name : {"hang1", "hang2", "testsvc"}) {
    ASSERT_EQ(0, machine.Winctl(std::string("sc start ") + name));
    processes.push_back(winstandin::scm::ProcessOf(winstandin::text::FromUtf8(name)));
    ASSERT_GT(processes.back(), 0);
  }
  const auto begin = std::chrono::steady_clock::now();
  std::string output;
  EXPECT_EQ(0, machine.Winctl("machine shutdown", &output)) << output;
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin).count();
  EXPECT_GE(took, 19);
  EXPECT_LT(took, 25);
  int shutdowns = 0;
  for (const auto& line : NoteLines()) shutdowns += line.rfind("control 5 ", 0) == 0 ? 1 : 0;
  EXPECT_EQ(3, shutdowns);
  for (const char* name : {"hang1", "hang2", "testsvc"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(SERVICE_STOPPED, winstandin::scm::Query(winstandin::text::FromUtf8(name)).state);
  }
  for (pid_t pid : processes) EXPECT_TRUE(PollUntil([&] { return ::kill(pid, 0) != 0; })) << pid;
  EXPECT_NE(std::string::npos, output.find("service hang1 did not stop; its process is ended")) << output;
  EXPECT_EQ(std::string::npos, output.find("service testsvc did not stop")) << output;
}

TEST_F(ScmTest, ProgramThatNeverConnectsFailsToStart) {
  ASSERT_EQ(0, machine.Winctl("sc create quick /bin/true"));
  EXPECT_EQ(ERROR_SERVICE_REQUEST_TIMEOUT, winstandin::scm::Start(L"quick"));
  EXPECT_EQ(SERVICE_STOPPED, winstandin::scm::Query(L"quick").state);
  ASSERT_EQ(0, machine.Winctl("sc config quick binpath /nonexistent/program"));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, winstandin::scm::Start(L"quick"));
  ASSERT_EQ(0, machine.Winctl("sc config quick start disabled"));
  EXPECT_EQ(1058u, winstandin::scm::Start(L"quick"));
}

}  // namespace
