// Process snapshots and handles of the stand-in machine, file attributes, the Windows folder, the clock.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "Platform/process_api.h"
#include "support/process_test_support.h"
#include "testing/scoped_machine.h"
#include "testing/scoped_token.h"

namespace {

namespace fs = std::filesystem;
using processtest::NamedSleeper;
using processtest::PollUntil;
using processtest::Program;
using processtest::ReadText;
using processtest::UserToken;

// The state letter of a thread of this process (/proc/self/task/TID/stat): 'S' while it sleeps.
char ThreadState(pid_t thread) {
  const std::string stat = ReadText("/proc/self/task/" + std::to_string(thread) + "/stat");
  const size_t end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() ? stat[end + 2] : '?';
}

// The snapshot's entries with the name: their ids in snapshot order.
std::vector<DWORD> Listed(const wchar_t* name) {
  std::vector<DWORD> ids;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return ids;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (std::wstring(entry.szExeFile) == name) ids.push_back(entry.th32ProcessID);
  }
  EXPECT_EQ(ERROR_NO_MORE_FILES, GetLastError());
  CloseHandle(snapshot);
  return ids;
}

class ProcessesTest : public ::testing::Test {
 protected:
  winstandin::testing::ScopedMachine m_machine;
};

TEST_F(ProcessesTest, SnapshotListsTheRunningProcessesOfThisMachineOnly) {
  const auto sleeper = NamedSleeper(m_machine.Root() / "bin", "Sleeper.exe");
  Program ours(sleeper.string(), {"30"}, UserToken("alice", 2));
  ASSERT_NE(0u, ours.Pid());
  std::string otherRoot;
  {
    winstandin::testing::ScopedMachine other;  // its processes are not this machine's
    otherRoot = other.Root().string();
  }
  fs::create_directories(otherRoot);
  ::setenv("WINSTANDIN_ROOT", otherRoot.c_str(), 1);
  Program theirs(sleeper.string(), {"30"}, UserToken("bob", 2));
  ::setenv("WINSTANDIN_ROOT", m_machine.Root().c_str(), 1);
  ASSERT_NE(0u, theirs.Pid());

  EXPECT_EQ(std::vector<DWORD>{ours.Pid()}, Listed(L"Sleeper.exe"));

  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  ASSERT_NE(INVALID_HANDLE_VALUE, snapshot);
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  bool found = false;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID != ours.Pid()) continue;
    found = true;
    EXPECT_EQ(sizeof(entry), entry.dwSize);
    EXPECT_EQ(1u, entry.cntThreads);
    EXPECT_NE(0u, entry.th32ParentProcessID);
  }
  EXPECT_TRUE(found);
  entry.dwSize = sizeof(entry) - 1;
  EXPECT_FALSE(Process32FirstW(snapshot, &entry));
  EXPECT_EQ(ERROR_BAD_LENGTH, GetLastError());
  CloseHandle(snapshot);
  fs::remove_all(otherRoot);
}

TEST_F(ProcessesTest, AForkThatHasNotStartedAProgramIsNoProcess) {
  // The shell's pipeline runs "(read x)" in a fork of itself that never executes a program.
  const auto shell = m_machine.Root() / "bin" / "Forker.exe";
  fs::create_directories(shell.parent_path());
  fs::copy_file("/bin/sh", shell, fs::copy_options::overwrite_existing);
  Program ours(shell.string(), {"-c", "sleep 5 | (read x)"}, UserToken("alice", 2));
  ASSERT_NE(0u, ours.Pid());
  // Once "sleep" has started in its fork, the other child named as the shell is the fork that stays one.
  pid_t fork = 0;
  ASSERT_TRUE(processtest::PollUntil([&] {
    pid_t shellChild = 0;
    bool sleepStarted = false;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string stat = processtest::ReadText(entry.path() / "stat");
      const size_t open = stat.find(" (");
      const size_t close = stat.rfind(')');
      if (open == std::string::npos || close == std::string::npos) continue;
      std::istringstream fields(stat.substr(close + 2));
      char state = 0;
      uint32_t parent = 0;
      fields >> state >> parent;
      if (parent != ours.Pid()) continue;
      const std::string name = stat.substr(open + 2, close - open - 2);
      if (name == "sleep") sleepStarted = true;
      if (name == "Forker.exe") shellChild = static_cast<pid_t>(std::stol(entry.path().filename().string()));
    }
    fork = sleepStarted ? shellChild : 0;
    return fork != 0;
  }));
  EXPECT_EQ(std::vector<DWORD>{ours.Pid()}, Listed(L"Forker.exe"));
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(nullptr, OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(fork)));
  ::kill(fork, SIGKILL);
}

TEST_F(ProcessesTest, AnEndedProcessIsNeitherListedNorOpened) {
  const auto exiter = NamedSleeper(m_machine.Root() / "bin", "Exiter.exe");
  const pid_t zombie = ::fork();  // our own child, not reaped: a zombie once it has ended
  if (zombie == 0) {
    ::execl(exiter.c_str(), "Exiter.exe", "0", nullptr);
    ::_exit(127);
  }
  ASSERT_TRUE(processtest::PollUntil([&] {
    const auto stat = processtest::ReadText("/proc/" + std::to_string(zombie) + "/stat");
    return stat.find(") Z ") != std::string::npos;
  }));
  EXPECT_TRUE(Listed(L"Exiter.exe").empty());
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(nullptr, OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(zombie)));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
  ::waitpid(zombie, nullptr, 0);

  for (DWORD id : {0u, 0x7FFFFFF0u}) {
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(nullptr, OpenProcess(SYNCHRONIZE, FALSE, id)) << id;
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError()) << id;
  }
}

// The full path of an opened process's executable, while it runs; with query access and room for the path.
TEST_F(ProcessesTest, FullImageNameIsTheOpenedProcesssExecutable) {
  const auto path = NamedSleeper(m_machine.Root() / "bin", "Named Sleeper.exe");
  auto program = std::make_unique<Program>(path.string(), std::vector<std::string>{"30"}, UserToken("user1", 1));
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, program->Pid());
  ASSERT_NE(nullptr, process);
  wchar_t name[520] = {};
  DWORD size = 520;
  ASSERT_TRUE(QueryFullProcessImageNameW(process, 0, name, &size));
  EXPECT_EQ(fs::path(name), fs::canonical(path));
  EXPECT_EQ(std::wstring(name).size(), size);

  DWORD small = size;  // no room for the terminator
  EXPECT_FALSE(QueryFullProcessImageNameW(process, 0, name, &small));
  EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
  HANDLE synchronizeOnly = OpenProcess(SYNCHRONIZE, FALSE, program->Pid());
  size = 520;
  EXPECT_FALSE(QueryFullProcessImageNameW(synchronizeOnly, 0, name, &size));
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
  EXPECT_FALSE(QueryFullProcessImageNameW(reinterpret_cast<HANDLE>(0x7770), 0, name, &size));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());

  program.reset();  // ends the process
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(process, 10000));
  size = 520;
  EXPECT_FALSE(QueryFullProcessImageNameW(process, 0, name, &size));
  CloseHandle(synchronizeOnly);
  CloseHandle(process);
}

TEST_F(ProcessesTest, ProcessHandleIsSignalledWhenTheProcessEnds) {
  Program sleeper("/bin/sleep", {"30"}, UserToken("alice", 1));
  ASSERT_NE(0u, sleeper.Pid());
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, sleeper.Pid());
  ASSERT_NE(nullptr, process);
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(process, 0));

  // A wait that is already blocked wakes when the process ends; the process is not our child. The process
  // ends once this thread sleeps in the wait.
  const pid_t waiter = static_cast<pid_t>(::syscall(SYS_gettid));
  std::thread killer([&] {
    EXPECT_TRUE(PollUntil([&] { return ThreadState(waiter) == 'S'; }));
    ::kill(static_cast<pid_t>(sleeper.Pid()), SIGKILL);
  });
  const HANDLE both[] = {event, process};
  EXPECT_EQ(WAIT_OBJECT_0 + 1, WaitForMultipleObjects(2, both, FALSE, 10000));
  killer.join();
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(process, 0));  // stays signalled
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(process, INFINITE));

  HANDLE noSync = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(::getpid()));
  ASSERT_NE(nullptr, noSync);
  EXPECT_EQ(WAIT_FAILED, WaitForSingleObject(noSync, 0));
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
  for (HANDLE handle : {process, event, noSync}) EXPECT_TRUE(CloseHandle(handle));
}

// A standard user opens the processes of its own account only; an administrator and LocalSystem open any.
TEST_F(ProcessesTest, OpenProcessRefusesAStandardUserTheProcessesOfAnotherAccount) {
  using winstandin::testing::ScopedToken;
  Program alices("/bin/sleep", {"30"}, UserToken("alice", 2));
  Program systems("/bin/sleep", {"30"}, winstandin::accounts::LocalSystem());
  Program own("/bin/sleep", {"30"}, ScopedToken::StandardUser());
  const struct {
    const char* name;
    winstandin::accounts::Token caller;
    DWORD pid;
    DWORD error;  // 0: opened
  } cases[] = {
      {"a standard user, another user's process", ScopedToken::StandardUser(), alices.Pid(), ERROR_ACCESS_DENIED},
      {"a standard user, LocalSystem's process", ScopedToken::StandardUser(), systems.Pid(), ERROR_ACCESS_DENIED},
      {"a standard user, its own process", ScopedToken::StandardUser(), own.Pid(), 0},
      {"an administrator, another user's process", ScopedToken::ElevatedAdministrator(), alices.Pid(), 0},
      {"LocalSystem, a user's process", winstandin::accounts::LocalSystem(), alices.Pid(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedToken token(c.caller);
    for (DWORD access : {DWORD{SYNCHRONIZE}, DWORD{MAXIMUM_ALLOWED}}) {
      SetLastError(ERROR_SUCCESS);
      HANDLE process = OpenProcess(access, FALSE, c.pid);
      EXPECT_EQ(c.error == 0, process != nullptr) << access;
      EXPECT_EQ(c.error, GetLastError()) << access;
      if (process != nullptr) CloseHandle(process);
    }
  }
}

TEST_F(ProcessesTest, FileAttributes) {
  const fs::path file = m_machine.Root() / "file.txt";
  std::ofstream(file) << "x";
  struct Case {
    fs::path path;
    DWORD attributes;
    DWORD error;
  } cases[] = {
      {m_machine.Root(), FILE_ATTRIBUTE_DIRECTORY, ERROR_SUCCESS},
      {file, FILE_ATTRIBUTE_ARCHIVE, ERROR_SUCCESS},
      {m_machine.Root() / "missing.exe", INVALID_FILE_ATTRIBUTES, ERROR_FILE_NOT_FOUND},
      {m_machine.Root() / "missing" / "missing.exe", INVALID_FILE_ATTRIBUTES, ERROR_PATH_NOT_FOUND},
      {"", INVALID_FILE_ATTRIBUTES, ERROR_PATH_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(c.attributes, GetFileAttributesW(c.path.wstring().c_str()));
    EXPECT_EQ(c.error, GetLastError());
  }
}

TEST_F(ProcessesTest, WindowsFolderHoldsTheShellAndKeepsWhatATestRemoved) {
  wchar_t buffer[MAX_PATH] = {};
  const UINT length = GetSystemWindowsDirectoryW(buffer, MAX_PATH);
  const std::wstring expected = (m_machine.Root() / "Windows").wstring();
  EXPECT_EQ(expected, std::wstring(buffer));
  EXPECT_EQ(expected.size(), length);
  EXPECT_EQ(length + 1, GetSystemWindowsDirectoryW(buffer, length));  // too small: the size it needs
  const fs::path shell = m_machine.Root() / "Windows" / "explorer.exe";
  EXPECT_EQ(0, ::access(shell.c_str(), X_OK));
  fs::remove(shell);
  GetSystemWindowsDirectoryW(buffer, MAX_PATH);
  EXPECT_FALSE(fs::exists(shell));
}

TEST_F(ProcessesTest, ClockSpeedShortensSleepAndTimedWaits) {
  std::string output;
  ASSERT_EQ(0, m_machine.Winctl("clock speed 100", &output)) << output;
  ASSERT_EQ(0, m_machine.Winctl("clock speed", &output));
  EXPECT_EQ("100\n", output);
  for (const char* bad : {"clock speed 0", "clock speed x", "clock speed 1000001", "clock"}) {
    EXPECT_EQ(2, m_machine.Winctl(bad, &output)) << bad;
  }
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  const auto start = std::chrono::steady_clock::now();
  Sleep(2000);
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(event, 2000));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(40));
  EXPECT_LT(elapsed, std::chrono::milliseconds(1500));
  CloseHandle(event);
}

}  // namespace
