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
#include "core/services/service_control.h"
#include "core/services/service_database.h"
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
