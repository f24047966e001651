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
#include "core/processes/process_list.h"
#include "core/sessions/session_shell.h"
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
  ASSERT_EQ(0, machine.Winctl("session logon 1"));
  ASSERT_TRUE(WaitForNote("control 14"));
  const std::string sessionChange = NoteStartingWith("control 14");
  EXPECT_EQ(std::to_string(WTS_SESSION_LOGON), Field(sessionChange, "event"));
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
      {"session logon 1", {"5/1"}, ""},                         // the console user signs in
      {"session logon 2 --user bob", {"5/2"}, ""},              // a remote session
      {"session disconnect 2", {"4/2"}, ""},                    // a remote session's disconnection
      {"session connect new", {"7/1", "2/1", "1/3"}, "3\n"},    // fast user switch: lock, leave, a new session
      {"session logon 3 --user carol", {"5/3"}, ""},            // which then logs on
      {"session lock 3", {"7/3"}, ""},
      {"session unlock 3", {"8/3"}, ""},
      {"session connect 1", {"7/3", "2/3", "1/1", "8/1"}, ""},  // switching back ends with the unlock
      {"session logoff 1", {"6/1", "2/1", "1/4"}, ""},          // the console shows the sign-in of a new session
      {"session logon 4 --user dave", {"5/4"}, ""},
      {"session disconnect 4", {"2/4", "1/5"}, ""},             // the console's disconnection: a sign-in again
      {"session logoff 3", {"6/3"}, ""},                        // a disconnected session's log-off
  };
  std::vector<std::string> expected;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.words);
    std::string output;
    ASSERT_EQ(0, machine.Winctl(step.words, &output)) << output;
    EXPECT_EQ(step.output, output);
    expected.insert(expected.end(), step.changes.begin(), step.changes.end());
    // Each notification has been answered when the verb returns.
    EXPECT_EQ(expected, sessionChanges());
  }
  // The console has no session only while a session leaves it and the next has not come.
  for (const auto& line : NoteLines()) {
    if (line.rfind("control 14 ", 0) != 0) continue;
    SCOPED_TRACE(line);
    const std::string event = Field(line, "event");
    if (event == std::to_string(WTS_CONSOLE_DISCONNECT)) EXPECT_EQ("4294967295", Field(line, "console"));
    if (event == std::to_string(WTS_CONSOLE_CONNECT)) EXPECT_EQ(Field(line, "session"), Field(line, "console"));
  }
  // Ended sessions leave the table; the new console session waits at the sign-in screen.
  auto table = winstandin::sessions::Load();
  ASSERT_EQ(4u, table.sessions.size());
  EXPECT_EQ(nullptr, table.Find(1));
  EXPECT_EQ(nullptr, table.Find(3));
  EXPECT_EQ(5u, table.activeConsole);
  const auto* console = table.Find(5);
  ASSERT_NE(nullptr, console);
  EXPECT_EQ(WTSConnected, console->connectState);
  EXPECT_EQ(L"Console", console->winStationName);
  EXPECT_EQ("", console->user);
  EXPECT_EQ(WTSDisconnected, table.Find(4)->connectState);
  machine.Winctl("session logoff 4");
  machine.Winctl("session logoff 2");
  EXPECT_EQ(0, machine.Winctl("sc stop testsvc"));
}

// What Windows does not send is refused: a lock of a session without a user or of a locked one, an unlock
// of a session that is not locked.
TEST_F(ScmTest, LockAndUnlockOnlyAsWindowsSendsThem) {
  Create();
  ASSERT_EQ(0, machine.Winctl("sc start testsvc"));
  ASSERT_TRUE(PollUntil([&] { return QueryStatus().dwCurrentState == SERVICE_RUNNING; }));
  const struct {
    const char* words;
    int exitCode;
    const char* message;
  } steps[] = {
      {"session lock 1", 1, "no user is signed in to session 1"},  // the sign-in screen
      {"session unlock 1", 1, "no user is signed in to session 1"},
      {"session logon 1", 0, ""},
      {"session unlock 1", 1, "session 1 is not locked"},
      {"session lock 1", 0, ""},
      {"session lock 1", 1, "session 1 is locked already"},
      {"session unlock 1", 0, ""},
      {"session lock 7", 1, "no session 7"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.words);
    std::string output;
    EXPECT_EQ(step.exitCode, machine.Winctl(step.words, &output));
    EXPECT_NE(std::string::npos, output.find(step.message)) << output;
  }
  std::vector<std::string> changes;
  for (const auto& line : NoteLines()) {
    if (line.rfind("control 14 ", 0) == 0) changes.push_back(Field(line, "event"));
  }
  EXPECT_EQ((std::vector<std::string>{"5", "7", "8"}), changes);
  machine.Winctl("session logoff 1");
  EXPECT_EQ(0, machine.Winctl("sc stop testsvc"));
}

// The manager waits for each service's handler in turn, 30 s of the machine's time at most: a handler that
// takes longer is recorded in the System event log (7011) and the next service gets the notification then.
TEST_F(ScmTest, ASessionChangeHandlerPastThirtySecondsIsRecordedAndTheNextServiceFollows) {
  Create(" --slow-session", "aslow");
  Create();
  for (const char* name : {"aslow", "testsvc"}) ASSERT_EQ(0, machine.Winctl(std::string("sc start ") + name));
  ASSERT_TRUE(PollUntil([&] { return QueryStatus().dwCurrentState == SERVICE_RUNNING; }));
  ASSERT_TRUE(PollUntil([&] { return QueryStatus(L"aslow").dwCurrentState == SERVICE_RUNNING; }));
  ASSERT_EQ(0, machine.Winctl("clock speed 20"));  // the manager's 30 s take 1.5 s
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_EQ(0, machine.Winctl("session logon 1"));
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(took, std::chrono::milliseconds(1400));
  EXPECT_LT(took, std::chrono::seconds(6));  // not the handler's whole 5 minutes (15 s)
  int logons = 0;
  for (const auto& line : NoteLines()) logons += line.rfind("control 14 ", 0) == 0 ? 1 : 0;
  EXPECT_EQ(2, logons);  // both services' notes share the file: the slow one's and the next one's
  std::string events;
  ASSERT_EQ(0, machine.Winctl("machine events", &events));
  EXPECT_EQ("7011 Service Control Manager: A timeout (30000 milliseconds) was reached while waiting for a "
            "transaction response from the aslow service.\n",
            events);
  for (const char* name : {"aslow", "testsvc"}) ::kill(winstandin::scm::ProcessOf(winstandin::text::FromUtf8(name)), SIGKILL);
  machine.Winctl("session logoff 1");
  machine.Winctl("clock speed 1");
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
  // A user control goes through ControlService with the caller's token, which refuses it now.
  std::string refused;
  EXPECT_EQ(1, machine.Winctl("sc control testsvc 130", &refused));
  EXPECT_NE(std::string::npos, refused.find("ControlService failed: error 1061")) << refused;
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
  // A standard user's handle has SERVICE_USER_DEFINED_CONTROL.
  EXPECT_EQ(0, machine.Winctl("runas standard -- '" + std::string(WINCTL_PATH) + "' sc control testsvc 128", &output))
      << output;
  EXPECT_TRUE(WaitForNote("control 128 "));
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

// At shutdown the sessions' programs end first; then every service that accepts it gets the control at
// once, and together they have WaitToKillServiceTimeout (5000 ms unless the registry says otherwise) to
// stop; then the processes of those that have not stopped are ended, with those of services that do not
// accept the control, which are not sent it. The machine runs at 5 times its speed.
TEST_F(ScmTest, ShutdownEndsTheSessionsThenGivesTheServicesWaitToKillServiceTimeoutThenEndsThem) {
  Create(" --block-shutdown", "hang1");
  Create(" --block-shutdown", "hang2");
  Create(" --no-shutdown", "deaf");
  Create();
  ASSERT_EQ(0, machine.Winctl("clock speed 5"));
  const char* const names[] = {"hang1", "hang2", "deaf", "testsvc"};
  const struct {
    const char* value;  // WaitToKillServiceTimeout, or none
    int minimumMs;      // the real time the shutdown takes
    int maximumMs;
    bool hang;          // the hanging services run
  } cases[] = {
      {nullptr, 950, 3000, true},    // Windows' 5000 ms
      {"20000", 3950, 6000, true},   // the machine's own value
      {"60000", 0, 3000, false},     // every service that was told has stopped: no wait for the time
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value != nullptr ? c.value : "default") + (c.hang ? "" : ", nothing hangs"));
    std::filesystem::remove(Notes());
    if (c.value != nullptr) {
      ASSERT_EQ(0, machine.Winctl(std::string("reg set 'HKLM\\SYSTEM\\CurrentControlSet\\Control' "
                                              "WaitToKillServiceTimeout sz ") + c.value));
    }
    ASSERT_EQ(0, machine.Winctl("session logon 1"));
    const auto shell = winstandin::session_shell::ProcessesOf(1);
    ASSERT_EQ(1u, shell.size());
    std::vector<pid_t> processes;
    for (const char* name : names) {
      if (!c.hang && std::string(name).rfind("hang", 0) == 0) continue;
      ASSERT_EQ(0, machine.Winctl(std::string("sc start ") + name));
      processes.push_back(winstandin::scm::ProcessOf(winstandin::text::FromUtf8(name)));
      ASSERT_GT(processes.back(), 0);
    }
    const auto begin = std::chrono::steady_clock::now();
    std::string output;
    std::chrono::steady_clock::duration took{};
    std::thread shutdown([&] {
      EXPECT_EQ(0, machine.Winctl("machine shutdown", &output)) << output;
      took = std::chrono::steady_clock::now() - begin;
    });
    // The session's shell has ended when the first service is told.
    EXPECT_TRUE(WaitForNote("control 5 "));
    EXPECT_FALSE(winstandin::process_list::Running(shell[0].pid));
    shutdown.join();
    EXPECT_GE(took, std::chrono::milliseconds(c.minimumMs));
    EXPECT_LT(took, std::chrono::milliseconds(c.maximumMs));
    std::vector<std::string> shutdowns;
    for (const auto& line : NoteLines()) {
      if (line.rfind("control 5 ", 0) == 0) shutdowns.push_back(line);
    }
    EXPECT_EQ(c.hang ? 3u : 1u, shutdowns.size());  // not the service that does not accept it
    for (const char* name : names) {
      SCOPED_TRACE(name);
      EXPECT_EQ(SERVICE_STOPPED, winstandin::scm::Query(winstandin::text::FromUtf8(name)).state);
    }
    for (pid_t pid : processes) EXPECT_TRUE(PollUntil([&] { return ::kill(pid, 0) != 0; })) << pid;
    for (const char* name : {"hang1", "hang2", "deaf"}) {
      const bool ran = c.hang || std::string(name) == "deaf";
      EXPECT_EQ(ran, output.find(std::string("service ") + name + " did not stop; its process is ended") !=
                         std::string::npos)
          << output;
    }
    EXPECT_EQ(std::string::npos, output.find("service testsvc did not stop")) << output;
  }
  machine.Winctl("clock speed 1");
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
