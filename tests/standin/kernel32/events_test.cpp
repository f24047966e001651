#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Platform/windows_api.h"
#include "core/objects/unix_socket.h"
#include "kernel32/event_host.h"
#include "support/child_process.h"
#include "support/process_resources.h"
#include "testing/scoped_machine.h"

namespace {

using Clock = std::chrono::steady_clock;

std::wstring UniqueName(const std::wstring& prefix, const std::string& tag) {
  return prefix + L"pivalo-test-" + std::to_wstring(::getpid()) + L"-" + std::wstring(tag.begin(), tag.end());
}

std::string Narrow(const std::wstring& wide) { return std::string(wide.begin(), wide.end()); }

using qmz::testing::ChildProcess;

// A winctl process with its standard output on a pipe, for waits played by another process.
ChildProcess Winctl(const std::vector<std::string>& words) {
  std::vector<std::string> argv{WINCTL_PATH};
  argv.insert(argv.end(), words.begin(), words.end());
  return ChildProcess(argv, {}, true);
}

// The next line of its output; empty at the end of the output or when no line has come within the time.
std::string Line(ChildProcess& process, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  return process.ReadLine(timeout).value_or("");
}

// Its exit code once it has ended; -1 when it was killed.
int Exit(ChildProcess& process) { return process.WaitForExit(std::chrono::seconds(30)).value_or(-1); }

class EventsTest : public ::testing::Test {
 protected:
  winstandin::testing::ScopedMachine m_machine;
};

struct ResetCase {
  const char* name;
  BOOL manualReset;
  BOOL initialState;
  DWORD firstWait;
  DWORD secondWait;
};

TEST_F(EventsTest, ResetModesDecideWhetherAWaitTakesTheSignal) {
  const ResetCase cases[] = {
      {"auto-reset, signalled", FALSE, TRUE, WAIT_OBJECT_0, WAIT_TIMEOUT},
      {"manual-reset, signalled", TRUE, TRUE, WAIT_OBJECT_0, WAIT_OBJECT_0},
      {"auto-reset, not signalled", FALSE, FALSE, WAIT_TIMEOUT, WAIT_TIMEOUT},
      {"manual-reset, not signalled", TRUE, FALSE, WAIT_TIMEOUT, WAIT_TIMEOUT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE event = CreateEventW(nullptr, c.manualReset, c.initialState, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(WaitForSingleObject(event, 0), c.firstWait);
    EXPECT_EQ(WaitForSingleObject(event, 0), c.secondWait);
    EXPECT_TRUE(SetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), c.manualReset ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
    EXPECT_TRUE(ResetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(CloseHandle(event));
  }
}

TEST_F(EventsTest, WaitTimesOutAfterItsTime) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  auto start = Clock::now();
  EXPECT_EQ(WaitForSingleObject(event, 150), WAIT_TIMEOUT);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(150));
  CloseHandle(event);
}

TEST_F(EventsTest, SetEventWakesAnEndlessWaitOnAnotherThread) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  std::atomic<DWORD> result{WAIT_FAILED};
  std::atomic<bool> started{false};
  std::thread waiter([&] {
    started = true;
    result = WaitForSingleObject(event, INFINITE);
  });
  while (!started) std::this_thread::yield();
  EXPECT_TRUE(SetEvent(event));
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);  // the waiter took the auto-reset signal
  CloseHandle(event);
}

TEST_F(EventsTest, WaitForAnyReportsTheFirstSignalledAndTakesOnlyIt) {
  HANDLE events[3] = {CreateEventW(nullptr, FALSE, FALSE, nullptr), CreateEventW(nullptr, FALSE, FALSE, nullptr),
                      CreateEventW(nullptr, FALSE, FALSE, nullptr)};
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_TIMEOUT);
  SetEvent(events[2]);
  SetEvent(events[1]);
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 2);
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_TIMEOUT);
  for (HANDLE event : events) CloseHandle(event);
}

TEST_F(EventsTest, WaitForAnyWakesWhenTheSecondObjectIsSetLater) {
  HANDLE events[2] = {CreateEventW(nullptr, FALSE, FALSE, nullptr), CreateEventW(nullptr, FALSE, FALSE, nullptr)};
  std::atomic<DWORD> result{WAIT_FAILED};
  std::thread waiter([&] { result = WaitForMultipleObjects(2, events, FALSE, INFINITE); });
  SetEvent(events[1]);
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_OBJECT_0 + 1);
  for (HANDLE event : events) CloseHandle(event);
}

TEST_F(EventsTest, WaitForAllNeedsEverySignalAndTakesThemTogether) {
  HANDLE events[2] = {CreateEventW(nullptr, FALSE, FALSE, nullptr), CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  SetEvent(events[0]);
  EXPECT_EQ(WaitForMultipleObjects(2, events, TRUE, 50), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(events[0], 0), WAIT_OBJECT_0);  // a wait for all that failed took nothing

  SetEvent(events[0]);
  SetEvent(events[1]);
  EXPECT_EQ(WaitForMultipleObjects(2, events, TRUE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(events[0], 0), WAIT_TIMEOUT);   // auto-reset: taken
  EXPECT_EQ(WaitForSingleObject(events[1], 0), WAIT_OBJECT_0);  // manual-reset: stays set
  for (HANDLE event : events) CloseHandle(event);
}

TEST_F(EventsTest, BadWaitsFailWithTheirErrorCode) {
  HANDLE event = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  HANDLE closed = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  ASSERT_TRUE(CloseHandle(closed));
  HANDLE setOnly = nullptr;
  {
    HANDLE named = CreateEventW(nullptr, FALSE, TRUE, UniqueName(L"", "set-only").c_str());
    setOnly = OpenEventW(EVENT_MODIFY_STATE, FALSE, UniqueName(L"", "set-only").c_str());
    CloseHandle(named);
  }
  ASSERT_NE(setOnly, nullptr);
  std::vector<HANDLE> tooMany(MAXIMUM_WAIT_OBJECTS + 1, event);
  HANDLE twice[2] = {event, event};
  HANDLE withClosed[2] = {event, closed};
  struct Case {
    const char* name;
    DWORD count;
    const HANDLE* handles;
    BOOL waitAll;
    DWORD error;
  } cases[] = {
      {"no handles", 0, &event, FALSE, ERROR_INVALID_PARAMETER},
      {"more than the maximum", MAXIMUM_WAIT_OBJECTS + 1, tooMany.data(), FALSE, ERROR_INVALID_PARAMETER},
      {"null array", 1, nullptr, FALSE, ERROR_INVALID_PARAMETER},
      {"a closed handle", 2, withClosed, FALSE, ERROR_INVALID_HANDLE},
      {"one object twice in a wait for all", 2, twice, TRUE, ERROR_INVALID_PARAMETER},
      {"a handle without SYNCHRONIZE", 1, &setOnly, FALSE, ERROR_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetLastError(0);
    EXPECT_EQ(WaitForMultipleObjects(c.count, c.handles, c.waitAll, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);  // none of the failed waits took the signal
  CloseHandle(setOnly);
  CloseHandle(event);
}

TEST_F(EventsTest, HandlesCloseOnceAndBadHandlesCannotBeSet) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_TRUE(CloseHandle(event));
  SetLastError(0);
  EXPECT_FALSE(CloseHandle(event));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  for (HANDLE bad : {event, static_cast<HANDLE>(nullptr)}) {
    SetLastError(0);
    EXPECT_FALSE(SetEvent(bad));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_FALSE(ResetEvent(bad));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  }
}

TEST_F(EventsTest, NamedEventIsSharedByNameAndReportsThatItExisted) {
  for (const std::wstring prefix : {L"Global\\", L"Local\\", L""}) {
    SCOPED_TRACE(Narrow(prefix));
    const std::wstring name = UniqueName(prefix, "shared");
    SetLastError(ERROR_INVALID_DATA);
    HANDLE first = CreateEventW(nullptr, FALSE, FALSE, name.c_str());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    HANDLE second = CreateEventW(nullptr, TRUE, TRUE, name.c_str());  // the existing event, as it is
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_NE(first, second);
    EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_TIMEOUT);
    HANDLE opened = OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, name.c_str());
    ASSERT_NE(opened, nullptr);
    EXPECT_TRUE(SetEvent(opened));
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_TIMEOUT);  // still auto-reset
    for (HANDLE handle : {first, second, opened}) EXPECT_TRUE(CloseHandle(handle));
  }
}

TEST_F(EventsTest, NarrowAndWideNamesNameOneEvent) {
  const std::wstring name = UniqueName(L"Global\\", "narrow");
  HANDLE wide = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
  ASSERT_NE(wide, nullptr);
  HANDLE narrow = CreateEventA(nullptr, TRUE, FALSE, Narrow(name).c_str());
  ASSERT_NE(narrow, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  SetEvent(narrow);
  EXPECT_EQ(WaitForSingleObject(wide, 0), WAIT_OBJECT_0);
  CloseHandle(narrow);
  CloseHandle(wide);
}

TEST_F(EventsTest, ANameCannotBeOpenedOnceItsLastHandleIsClosed) {
  const std::wstring name = UniqueName(L"Global\\", "gone");
  SetLastError(0);
  EXPECT_EQ(OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  HANDLE first = CreateEventW(nullptr, FALSE, TRUE, name.c_str());
  HANDLE second = OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
  ASSERT_NE(second, nullptr);
  CloseHandle(first);
  EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);  // one handle still holds the event
  CloseHandle(second);

  SetLastError(0);
  EXPECT_EQ(OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_NE(m_machine.Winctl("event set " + Narrow(L"'" + name + L"'")), 0);

  HANDLE fresh = CreateEventW(nullptr, FALSE, FALSE, name.c_str());  // a new event, not signalled
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(WaitForSingleObject(fresh, 0), WAIT_TIMEOUT);
  CloseHandle(fresh);
}

TEST_F(EventsTest, AccessRightsOfAnOpenedHandleAreEnforced) {
  const std::wstring name = UniqueName(L"Global\\", "access");
  HANDLE owner = CreateEventW(nullptr, FALSE, FALSE, name.c_str());
  HANDLE waitOnly = OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
  ASSERT_NE(waitOnly, nullptr);
  SetLastError(0);
  EXPECT_FALSE(SetEvent(waitOnly));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(WaitForSingleObject(waitOnly, 0), WAIT_TIMEOUT);
  CloseHandle(waitOnly);
  CloseHandle(owner);
}

TEST_F(EventsTest, WinctlSetsAGlobalEventOfThisProcess) {
  const std::wstring name = UniqueName(L"Global\\", "winctl");
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, name.c_str());
  ASSERT_NE(event, nullptr);
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE both[2] = {event, stop};
  std::atomic<DWORD> result{WAIT_FAILED};
  std::thread waiter([&] { result = WaitForMultipleObjects(2, both, FALSE, INFINITE); });
  std::string output;
  EXPECT_EQ(m_machine.Winctl("event set '" + Narrow(name) + "'", &output), 0) << output;
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_OBJECT_0);
  EXPECT_EQ(m_machine.Winctl("event set '" + Narrow(name) + "'"), 0);  // set again: signalled once more
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  CloseHandle(stop);
  CloseHandle(event);
}

TEST_F(EventsTest, WinctlRefusesBadEventCommands) {
  const std::string missing = Narrow(UniqueName(L"Global\\", "missing"));
  const struct {
    std::string words;
    int exitCode;
  } cases[] = {
      {"event set '" + missing + "'", 1},
      {"event", 2},
      {"event set", 2},
      {"event blink '" + missing + "'", 2},
      {"event wait '" + missing + "' soon", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    EXPECT_EQ(m_machine.Winctl(c.words), c.exitCode);
  }
}

TEST_F(EventsTest, AnotherProcessHostsTheEventThatThisProcessOpensAndSets) {
  const std::wstring name = UniqueName(L"Global\\", "remote");
  ChildProcess host = Winctl({"event", "wait", Narrow(name), "20000"});
  ASSERT_TRUE(host.Started());
  ASSERT_EQ(Line(host), "waiting");

  HANDLE created = CreateEventW(nullptr, TRUE, TRUE, name.c_str());  // exists in the other process
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  HANDLE opened = OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, name.c_str());
  ASSERT_NE(opened, nullptr);
  EXPECT_TRUE(ResetEvent(created));
  EXPECT_TRUE(SetEvent(opened));
  EXPECT_EQ(Line(host), "signaled");
  EXPECT_EQ(Exit(host), 0);
  CloseHandle(opened);
  CloseHandle(created);
}

TEST_F(EventsTest, AWaitInAnotherProcessTimesOut) {
  const std::wstring name = UniqueName(L"Global\\", "remote-timeout");
  ChildProcess host = Winctl({"event", "wait", Narrow(name), "100"});
  ASSERT_TRUE(host.Started());
  EXPECT_EQ(Line(host), "waiting");
  EXPECT_EQ(Line(host), "timeout");
  EXPECT_EQ(Exit(host), 1);
}

// Sends the open request for `name` on `peer` and returns the host's reply; 0 when none came within 5 s.
char OpenThroughSocket(int peer, const std::wstring& name) {
  namespace protocol = winstandin::events::protocol;
  const std::string key = winstandin::events::NameKey(name);
  std::string request(1, protocol::kOpen);
  const uint32_t size = static_cast<uint32_t>(key.size());
  request.append(reinterpret_cast<const char*>(&size), sizeof(size));
  request += key;
  char reply = 0;
  if (!winstandin::unix_socket::SendAll(peer, request.data(), request.size()) ||
      !winstandin::unix_socket::ReceiveAll(peer, &reply, 1, Clock::now() + std::chrono::seconds(5))) {
    return 0;
  }
  return reply;
}

TEST_F(EventsTest, AHostWithoutFreeDescriptorsWaitsAndAcceptsOnceOneIsFree) {
  using namespace std::chrono_literals;
  namespace protocol = winstandin::events::protocol;
  const std::wstring name = UniqueName(L"Global\\", "no-descriptors");
  HANDLE created = CreateEventW(nullptr, TRUE, FALSE, name.c_str());  // hosted by this process
  ASSERT_NE(created, nullptr);
  std::filesystem::path socketPath;
  for (const auto& entry : std::filesystem::directory_iterator(m_machine.Root() / "events")) {
    if (entry.path().extension() == ".sock") socketPath = entry.path();
  }
  // The host's thread serves before descriptors run out: a thread that starts with none free is another case.
  const int first = winstandin::unix_socket::Connect(socketPath);
  ASSERT_GE(first, 0) << std::strerror(errno);
  ASSERT_EQ(OpenThroughSocket(first, name), protocol::kOk);
  const int peer = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(peer, 0);
  const winstandin::unix_socket::Address address(socketPath);
  ASSERT_TRUE(address.Valid());

  rlimit original{};
  ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &original));
  rlimit exhausted = original;
  exhausted.rlim_cur = testsupport::DescriptorsInUse() + 8;
  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &exhausted));
  std::vector<int> fillers;  // every descriptor still free below the limit
  for (int fd; (fd = ::dup(0)) >= 0;) fillers.push_back(fd);
  const int filled = errno;
  // The connection waits in the queue while the host has no descriptor to accept it with.
  const bool connected = ::connect(peer, address.Get(), address.Size()) == 0;
  const double cpuBefore = testsupport::ProcessCpuMilliseconds();
  std::this_thread::sleep_for(500ms);  // the span over which the process's CPU time is measured
  const double cpuUsed = testsupport::ProcessCpuMilliseconds() - cpuBefore;
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &original));
  ASSERT_EQ(EMFILE, filled);
  ASSERT_TRUE(connected) << std::strerror(errno);
  EXPECT_LT(cpuUsed, 150.0) << "the failing accept spins";

  EXPECT_EQ(OpenThroughSocket(peer, name), protocol::kOk) << "accepted once a descriptor is free";
  ::close(peer);
  ::close(first);
  CloseHandle(created);
}

TEST_F(EventsTest, ADeadHostsNameCannotBeOpenedAndCanBeMadeAnew) {
  const std::wstring name = UniqueName(L"Global\\", "dead");
  ChildProcess host = Winctl({"event", "wait", Narrow(name), "20000"});
  ASSERT_TRUE(host.Started());
  ASSERT_EQ(Line(host), "waiting");
  host.Signal(SIGKILL);
  Exit(host);

  SetLastError(0);
  EXPECT_EQ(OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  HANDLE fresh = CreateEventW(nullptr, FALSE, FALSE, name.c_str());
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(m_machine.Winctl("event set '" + Narrow(name) + "'"), 0);
  EXPECT_EQ(WaitForSingleObject(fresh, 0), WAIT_OBJECT_0);
  CloseHandle(fresh);
}

TEST_F(EventsTest, SessionNamesAreSeparateFromGlobalNames) {
  const std::wstring bare = UniqueName(L"", "namespaces");
  HANDLE local = CreateEventW(nullptr, TRUE, FALSE, bare.c_str());
  ASSERT_NE(local, nullptr);
  HANDLE global = CreateEventW(nullptr, TRUE, FALSE, (L"Global\\" + bare).c_str());
  ASSERT_NE(global, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  HANDLE sameLocal = OpenEventW(SYNCHRONIZE, FALSE, (L"Local\\" + bare).c_str());
  ASSERT_NE(sameLocal, nullptr);
  SetEvent(local);
  EXPECT_EQ(WaitForSingleObject(sameLocal, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(global, 0), WAIT_TIMEOUT);
  for (HANDLE handle : {local, global, sameLocal}) CloseHandle(handle);
}

}  // namespace

namespace {

// Two other processes wait on an event of this process: an auto-reset event's set releases one of them,
// a manual-reset event's set both.
TEST_F(EventsTest, WaitsInOtherProcessesSeeEachSetOfAnEventHostedHere) {
  for (const BOOL manualReset : {FALSE, TRUE}) {
    SCOPED_TRACE(manualReset ? "manual-reset" : "auto-reset");
    const std::wstring name = UniqueName(L"Global\\", manualReset ? "hosted-manual" : "hosted-auto");
    HANDLE event = CreateEventW(nullptr, manualReset, FALSE, name.c_str());
    ASSERT_NE(event, nullptr);
    ChildProcess first = Winctl({"event", "wait", Narrow(name), "20000"});
    ChildProcess second = Winctl({"event", "wait", Narrow(name), "20000"});
    ASSERT_TRUE(first.Started() && second.Started());
    ASSERT_EQ(Line(first), "waiting");
    ASSERT_EQ(Line(second), "waiting");

    ASSERT_TRUE(SetEvent(event));
    if (manualReset) {
      EXPECT_EQ(Line(first), "signaled");
      EXPECT_EQ(Line(second), "signaled");
      EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);  // stays set
    } else {
      // One of them has it; the other goes on waiting, and the event is no longer set.
      std::string released = Line(first, std::chrono::milliseconds(10000));
      ChildProcess* waiting = &second;
      if (released.empty()) {
        released = Line(second, std::chrono::milliseconds(10000));
        waiting = &first;
      }
      EXPECT_EQ(released, "signaled");
      EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
      EXPECT_EQ(Line(*waiting, std::chrono::milliseconds(300)), "");

      ASSERT_TRUE(SetEvent(event));  // the next set is the other's
      EXPECT_EQ(Line(*waiting), "signaled");
      EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    }
    EXPECT_EQ(Exit(first), 0);
    EXPECT_EQ(Exit(second), 0);
    CloseHandle(event);
  }
}

// This process waits on another process's event: a set releases the wait, and waits that end by time or
// by another object leave the signal to the other waiter, the host.
TEST_F(EventsTest, AWaitOnAnotherProcessesEventTakesOnlyTheSignalItReturnsFor) {
  const std::wstring name = UniqueName(L"Global\\", "remote-wait");
  ChildProcess host = Winctl({"event", "wait", Narrow(name), "20000"});
  ASSERT_TRUE(host.Started());
  ASSERT_EQ(Line(host), "waiting");
  HANDLE remote = OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, name.c_str());
  ASSERT_NE(remote, nullptr);

  EXPECT_EQ(WaitForSingleObject(remote, 100), WAIT_TIMEOUT);
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE both[2] = {remote, stop};
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 100), WAIT_TIMEOUT);
  ASSERT_TRUE(SetEvent(stop));
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, INFINITE), WAIT_OBJECT_0 + 1);

  ASSERT_TRUE(SetEvent(remote));
  EXPECT_EQ(Line(host), "signaled");
  EXPECT_EQ(Exit(host), 0);
  CloseHandle(stop);
  CloseHandle(remote);
}

TEST_F(EventsTest, WaitsOnAnEventWhoseHostHasDiedFail) {
  const std::wstring name = UniqueName(L"Global\\", "remote-died");
  ChildProcess host = Winctl({"event", "wait", Narrow(name), "20000"});
  ASSERT_TRUE(host.Started());
  ASSERT_EQ(Line(host), "waiting");
  HANDLE remote = OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
  ASSERT_NE(remote, nullptr);
  HANDLE both[2] = {remote, CreateEventW(nullptr, TRUE, FALSE, nullptr)};

  std::atomic<DWORD> result{WAIT_OBJECT_0};
  std::atomic<DWORD> error{0};
  std::thread waiter([&] {
    result = WaitForMultipleObjects(2, both, FALSE, INFINITE);
    error = GetLastError();
  });
  host.Signal(SIGKILL);
  Exit(host);
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_FAILED);
  EXPECT_EQ(error.load(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  SetLastError(0);
  EXPECT_EQ(WaitForSingleObject(remote, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

  HANDLE another[2] = {both[1], remote};  // a wait for all cannot take another process's event
  SetLastError(0);
  EXPECT_EQ(WaitForMultipleObjects(2, another, TRUE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  CloseHandle(both[1]);
  CloseHandle(remote);
}

}  // namespace
