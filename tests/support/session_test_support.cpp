#include "support/session_test_support.h"

#include <atomic>
#include <mutex>

#include "Platform/process_api.h"
#include "Platform/session_api.h"
#include "core/machine/clock.h"
#include "core/sessions/session_shell.h"
#include "core/sessions/sessions.h"

extern "C" HANDLE __real_CreateToolhelp32Snapshot(DWORD flags, DWORD processId);
extern "C" void __real_Sleep(DWORD milliseconds);
extern "C" HANDLE __real_OpenProcess(DWORD access, BOOL inherit, DWORD processId);

namespace sessiontest {

namespace {

struct Calls {
  std::mutex mutex;
  int snapshots = 0;
  std::vector<DWORD> sleeps;
  int hookedSnapshot = 0;
  std::function<void()> snapshotHook;
  std::function<void(DWORD)> openHook;
  DWORD reusedPid = 0;
  DWORD reusingPid = 0;
  int hookedSleep = 0;
  std::function<void()> sleepHook;
};

Calls& TheCalls() {
  static Calls calls;
  return calls;
}

}  // namespace

void ResetCalls() {
  Calls& calls = TheCalls();
  std::lock_guard<std::mutex> lock(calls.mutex);
  calls.snapshots = 0;
  calls.sleeps.clear();
  calls.hookedSnapshot = 0;
  calls.snapshotHook = nullptr;
  calls.openHook = nullptr;
  calls.reusedPid = 0;
  calls.reusingPid = 0;
  calls.hookedSleep = 0;
  calls.sleepHook = nullptr;
}

int Snapshots() {
  std::lock_guard<std::mutex> lock(TheCalls().mutex);
  return TheCalls().snapshots;
}

std::vector<DWORD> Sleeps() {
  std::lock_guard<std::mutex> lock(TheCalls().mutex);
  return TheCalls().sleeps;
}

void AfterSnapshot(int number, std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(TheCalls().mutex);
  TheCalls().hookedSnapshot = number;
  TheCalls().snapshotHook = std::move(hook);
}

void AfterSleep(int number, std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(TheCalls().mutex);
  TheCalls().hookedSleep = number;
  TheCalls().sleepHook = std::move(hook);
}

void AfterOpenProcess(std::function<void(DWORD pid)> hook) {
  std::lock_guard<std::mutex> lock(TheCalls().mutex);
  TheCalls().openHook = std::move(hook);
}

void ReuseProcessId(DWORD pid, DWORD otherPid) {
  std::lock_guard<std::mutex> lock(TheCalls().mutex);
  TheCalls().reusedPid = pid;
  TheCalls().reusingPid = otherPid;
}

SessionMachine::SessionMachine() {
  ResetCalls();
  winstandin::clock::SetSpeed(1000);
}

void SessionMachine::SignIn(uint32_t session, const std::string& user) {
  auto table = winstandin::sessions::Load();
  if (table.Find(session) == nullptr) table.sessions.push_back({session, L"RDP-Tcp#" + std::to_wstring(session)});
  table.Find(session)->user = user;
  table.Find(session)->connectState = WTSActive;
  winstandin::sessions::Save(table);
}

// What the code under test started (shell instances, agents) ends with the machine.
SessionMachine::~SessionMachine() {
  m_programs.clear();
  for (uint32_t session : {0u, 1u, 2u, 3u}) winstandin::session_shell::EndProcesses(session);
  ResetCalls();
}

uint32_t SessionMachine::StartNamed(const std::string& name, const std::string& user, uint32_t session) {
  const auto path = processtest::NamedSleeper(Root() / "programs" / std::to_string(m_programs.size()), name);
  m_programs.push_back(std::make_unique<processtest::Program>(path.string(), std::vector<std::string>{"60"},
                                                              processtest::UserToken(user, session)));
  return m_programs.back()->Pid();
}

std::vector<uint32_t> SessionMachine::Running(const std::string& name, uint32_t session) const {
  std::vector<uint32_t> pids;
  HANDLE snapshot = __real_CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return pids;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  const std::wstring wide(name.begin(), name.end());
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    DWORD entrySession = 0;
    if (wide == entry.szExeFile && ProcessIdToSessionId(entry.th32ProcessID, &entrySession) && entrySession == session) {
      pids.push_back(entry.th32ProcessID);
    }
  }
  CloseHandle(snapshot);
  return pids;
}

}  // namespace sessiontest

using sessiontest::TheCalls;

extern "C" HANDLE __wrap_CreateToolhelp32Snapshot(DWORD flags, DWORD processId) {
  HANDLE snapshot = __real_CreateToolhelp32Snapshot(flags, processId);
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(TheCalls().mutex);
    if (++TheCalls().snapshots == TheCalls().hookedSnapshot) hook = std::move(TheCalls().snapshotHook);
  }
  if (hook) hook();
  return snapshot;
}

extern "C" void __wrap_Sleep(DWORD milliseconds) {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(TheCalls().mutex);
    TheCalls().sleeps.push_back(milliseconds);
    if (static_cast<int>(TheCalls().sleeps.size()) == TheCalls().hookedSleep) hook = std::move(TheCalls().sleepHook);
  }
  __real_Sleep(milliseconds);
  if (hook) hook();
}

extern "C" HANDLE __wrap_OpenProcess(DWORD access, BOOL inherit, DWORD processId) {
  DWORD opened = processId;
  {
    std::lock_guard<std::mutex> lock(TheCalls().mutex);
    if (TheCalls().reusedPid != 0 && TheCalls().reusedPid == processId) {
      opened = TheCalls().reusingPid;
      TheCalls().reusedPid = 0;
    }
  }
  HANDLE process = __real_OpenProcess(access, inherit, opened);
  std::function<void(DWORD)> hook;
  if (process != nullptr) {
    std::lock_guard<std::mutex> lock(TheCalls().mutex);
    hook = std::move(TheCalls().openHook);
    TheCalls().openHook = nullptr;
  }
  if (hook) hook(processId);
  return process;
}
