// The stand-in's low-level keyboard hook against real key events of the X display.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/user_api.h"
#include "Platform/windows_api.h"
#include "support/message_loop_runner.h"
#include "testing/scoped_machine.h"

namespace {

using keyboard_test::MessageThreadId;
using keyboard_test::OnMessageThread;
using keyboard_test::Recorder;
using keyboard_test::RunWithMessageLoop;
using keyboard_test::kFenceVirtualKey;
using keyboard_test::Xdotool;
using keyboard_test::XdotoolThenFence;

struct SeenEvent {
  unsigned long thread;
  int code;
  WPARAM message;
  KBDLLHOOKSTRUCT event;
  SHORT keyState;  // GetKeyState of the event's key, read inside the procedure
};

Recorder<SeenEvent> g_first;
Recorder<SeenEvent> g_second;

SeenEvent See(int code, WPARAM wParam, LPARAM lParam) {
  const auto* event = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lParam);
  return {GetCurrentThreadId(), code, wParam, *event, GetKeyState(static_cast<int>(event->vkCode))};
}

LRESULT CALLBACK FirstProc(int code, WPARAM wParam, LPARAM lParam) {
  g_first.Add(See(code, wParam, lParam));
  return CallNextHookEx(nullptr, code, wParam, lParam);
}

LRESULT CALLBACK SecondProc(int code, WPARAM wParam, LPARAM lParam) {
  g_second.Add(See(code, wParam, lParam));
  return CallNextHookEx(nullptr, code, wParam, lParam);
}

bool IsRelease(const SeenEvent& seen, DWORD vk) { return seen.event.vkCode == vk && (seen.event.flags & LLKHF_UP); }

// True once the release of `vk` has been seen `count` times.
auto ReleasesOf(DWORD vk, size_t count = 1) {
  return [vk, count](const std::vector<SeenEvent>& events) {
    size_t releases = 0;
    for (const SeenEvent& seen : events) releases += IsRelease(seen, vk) ? 1u : 0u;
    return releases >= count;
  };
}

// The events before the fence key's.
std::vector<SeenEvent> BeforeFence(std::vector<SeenEvent> events) {
  events.erase(std::find_if(events.begin(), events.end(),
                            [](const SeenEvent& seen) { return seen.event.vkCode == kFenceVirtualKey; }),
               events.end());
  return events;
}

HHOOK InstallOnMessageThread(HOOKPROC procedure, DWORD* error = nullptr) {
  HHOOK hook = nullptr;
  DWORD lastError = 0;
  EXPECT_TRUE(OnMessageThread([&] {
    hook = SetWindowsHookExW(WH_KEYBOARD_LL, procedure, nullptr, 0);
    lastError = GetLastError();
  }));
  if (error != nullptr) *error = lastError;
  return hook;
}

bool UnhookOnMessageThread(HHOOK hook) {
  BOOL removed = FALSE;
  EXPECT_TRUE(OnMessageThread([&] { removed = UnhookWindowsHookEx(hook); }));
  return removed == TRUE;
}

// Sets the user's LowLevelHooksTimeout (milliseconds); true when it was written.
bool SetHooksTimeout(DWORD milliseconds) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Control Panel\\Desktop", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                      nullptr) != ERROR_SUCCESS) {
    return false;
  }
  const LONG result = RegSetValueExW(key, L"LowLevelHooksTimeout", 0, REG_DWORD,
                                     reinterpret_cast<const BYTE*>(&milliseconds), sizeof(milliseconds));
  RegCloseKey(key);
  return result == ERROR_SUCCESS;
}

class StandinKeyboardHook : public keyboard_test::DisplayTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    g_first.Clear();
    g_second.Clear();
  }

  winstandin::testing::ScopedMachine m_machine;
};

struct KeyCase {
  const char* keysym;
  DWORD vk;
  DWORD scanCode;
  bool extended;
  size_t presses;  // lock keys are pressed twice, so that the display's lock state is as before
};

TEST_F(StandinKeyboardHook, KeyEventsArriveOnTheMessageThreadAsWindowsReportsThem) {
  const KeyCase cases[] = {
      {"Caps_Lock", 0x14, 0x3A, false, 2},      {"Num_Lock", 0x90, 0x45, true, 2},
      {"Scroll_Lock", 0x91, 0x46, false, 2},    {"XF86AudioPlay", 0xB3, 0x22, true, 1},
      {"XF86AudioStop", 0xB2, 0x24, true, 1},   {"XF86AudioPrev", 0xB1, 0x10, true, 1},
      {"XF86AudioNext", 0xB0, 0x19, true, 1},   {"a", 'A', 0x1E, false, 1},
      {"5", '5', 0x06, false, 1},               {"F5", 0x74, 0x3F, false, 1},
      {"Return", 0x0D, 0x1C, false, 1},         {"KP_Enter", 0x0D, 0x1C, true, 1},
      {"Right", 0x27, 0x4D, true, 1},           {"Delete", 0x2E, 0x53, true, 1},
      {"Home", 0x24, 0x47, true, 1},            {"Shift_L", 0xA0, 0x2A, false, 1},
      {"XF86AudioMute", 0xAD, 0x20, true, 1},   {"minus", 0xBD, 0x0C, false, 1},
  };
  RunWithMessageLoop([&] {
    const HHOOK hook = InstallOnMessageThread(&FirstProc);
    ASSERT_NE(hook, nullptr);
    for (const KeyCase& key : cases) {
      SCOPED_TRACE(key.keysym);
      g_first.Clear();
      const DWORD before = GetTickCount();
      std::vector<std::string> words{"key"};
      for (size_t i = 0; i < key.presses; ++i) words.push_back(key.keysym);
      ASSERT_TRUE(XdotoolThenFence(words));
      ASSERT_TRUE(g_first.WaitUntil(ReleasesOf(kFenceVirtualKey)));
      const DWORD after = GetTickCount();
      const std::vector<SeenEvent> events = BeforeFence(g_first.Items());
      ASSERT_TRUE(ReleasesOf(key.vk, key.presses)(events));
      const SeenEvent& press = events.front();
      auto release = std::find_if(events.begin(), events.end(), [&](const SeenEvent& e) { return IsRelease(e, key.vk); });
      ASSERT_NE(release, events.end());
      const DWORD extended = key.extended ? LLKHF_EXTENDED : 0;
      EXPECT_EQ(press.event.vkCode, key.vk);
      EXPECT_EQ(press.event.scanCode, key.scanCode);
      EXPECT_EQ(press.event.flags, extended);
      EXPECT_EQ(press.message, WM_KEYDOWN);
      EXPECT_EQ(release->event.scanCode, key.scanCode);
      EXPECT_EQ(release->event.flags, extended | LLKHF_UP);
      EXPECT_EQ(release->message, WM_KEYUP);
      for (const SeenEvent& seen : events) {
        EXPECT_EQ(seen.thread, MessageThreadId());
        EXPECT_EQ(seen.code, HC_ACTION);
        EXPECT_EQ(seen.event.dwExtraInfo, 0u);
        EXPECT_GE(seen.event.time, before);
        EXPECT_LE(seen.event.time, after);
      }
    }
    EXPECT_TRUE(UnhookOnMessageThread(hook));
  });
}

struct Step {
  DWORD vk;
  WPARAM message;
  DWORD flags;
};

TEST_F(StandinKeyboardHook, AltGivesSystemKeyMessagesAndTheAltDownFlag) {
  struct ChordCase {
    std::vector<std::string> xdotool;
    std::vector<Step> steps;  // the events in order, a repeated release of a key counted once
  };
  const ChordCase cases[] = {
      {{"keydown", "Alt_L", "keydown", "x", "keyup", "x", "keyup", "Alt_L"},
       {{0xA4, WM_SYSKEYDOWN, LLKHF_ALTDOWN},
        {'X', WM_SYSKEYDOWN, LLKHF_ALTDOWN},
        {'X', WM_SYSKEYUP, LLKHF_ALTDOWN | LLKHF_UP},
        {0xA4, WM_KEYUP, LLKHF_UP}}},
      {{"keydown", "Control_L", "keydown", "Alt_L", "keydown", "x", "keyup", "x", "keyup", "Alt_L", "keyup",
        "Control_L"},
       {{0xA2, WM_KEYDOWN, 0},
        {0xA4, WM_KEYDOWN, LLKHF_ALTDOWN},
        {'X', WM_KEYDOWN, LLKHF_ALTDOWN},
        {'X', WM_KEYUP, LLKHF_ALTDOWN | LLKHF_UP},
        {0xA4, WM_KEYUP, LLKHF_UP},
        {0xA2, WM_KEYUP, LLKHF_UP}}},
      {{"key", "F10"}, {{0x79, WM_SYSKEYDOWN, 0}, {0x79, WM_SYSKEYUP, LLKHF_UP}}},
  };
  RunWithMessageLoop([&] {
    const HHOOK hook = InstallOnMessageThread(&FirstProc);
    ASSERT_NE(hook, nullptr);
    for (const ChordCase& chord : cases) {
      SCOPED_TRACE(chord.xdotool[1]);
      g_first.Clear();
      ASSERT_TRUE(XdotoolThenFence(chord.xdotool));
      ASSERT_TRUE(g_first.WaitUntil(ReleasesOf(kFenceVirtualKey)));
      std::vector<Step> seen;
      for (const SeenEvent& e : BeforeFence(g_first.Items())) {
        const Step step{e.event.vkCode, e.message, e.event.flags};
        const bool repeat = !seen.empty() && seen.back().vk == step.vk && seen.back().message == step.message &&
                            seen.back().flags == step.flags;
        if (!repeat) seen.push_back(step);
      }
      std::string sequence;
      for (const Step& step : seen) {
        sequence += std::to_string(step.vk) + "/" + std::to_string(step.message) + "/" + std::to_string(step.flags) + " ";
      }
      ASSERT_EQ(seen.size(), chord.steps.size()) << sequence;
      for (size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].vk, chord.steps[i].vk);
        EXPECT_EQ(seen[i].message, chord.steps[i].message);
        EXPECT_EQ(seen[i].flags, chord.steps[i].flags);
      }
    }
    EXPECT_TRUE(UnhookOnMessageThread(hook));
  });
}

TEST_F(StandinKeyboardHook, LockKeysToggleTheKeyStateSeenAtTheirRelease) {
  const struct {
    const char* keysym;
    int vk;
  } cases[] = {{"Caps_Lock", VK_CAPITAL}, {"Num_Lock", VK_NUMLOCK}, {"Scroll_Lock", VK_SCROLL}};
  RunWithMessageLoop([&] {
    const HHOOK hook = InstallOnMessageThread(&FirstProc);
    ASSERT_NE(hook, nullptr);
    for (const auto& lock : cases) {
      SCOPED_TRACE(lock.keysym);
      SHORT initial = 0;
      ASSERT_TRUE(OnMessageThread([&] { initial = GetKeyState(lock.vk); }));
      for (int press = 1; press <= 2; ++press) {
        g_first.Clear();
        ASSERT_TRUE(XdotoolThenFence({"key", lock.keysym}));
        ASSERT_TRUE(g_first.WaitUntil(ReleasesOf(kFenceVirtualKey)));
        const std::vector<SeenEvent> events = BeforeFence(g_first.Items());
        const auto release = std::find_if(events.begin(), events.end(),
                                          [&](const SeenEvent& e) { return IsRelease(e, static_cast<DWORD>(lock.vk)); });
        ASSERT_NE(release, events.end());
        const bool toggled = (release->keyState & 1) != 0;
        const bool expected = ((initial & 1) != 0) != (press == 1);  // the first press flips it, the second back
        EXPECT_EQ(toggled, expected) << "press " << press;
        SHORT now = 0;
        ASSERT_TRUE(OnMessageThread([&] { now = GetKeyState(lock.vk); }));
        EXPECT_EQ((now & 1) != 0, expected) << "press " << press;
      }
    }
    EXPECT_TRUE(UnhookOnMessageThread(hook));
  });
}

TEST_F(StandinKeyboardHook, EveryHookSeesEveryEventOnceAndAnUnhookedOneNoMore) {
  RunWithMessageLoop([&] {
    const HHOOK first = InstallOnMessageThread(&FirstProc);
    const HHOOK second = InstallOnMessageThread(&SecondProc);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_NE(first, second);
    ASSERT_TRUE(Xdotool({"key", "a"}));
    ASSERT_TRUE(g_first.WaitUntil(ReleasesOf('A')));
    ASSERT_TRUE(g_second.WaitUntil(ReleasesOf('A')));
    for (const auto* recorder : {&g_first, &g_second}) {
      size_t presses = 0;
      size_t releases = 0;
      for (const SeenEvent& seen : recorder->Items()) {
        if (seen.event.vkCode != 'A') continue;
        presses += seen.message == WM_KEYDOWN ? 1u : 0u;
        releases += seen.message == WM_KEYUP ? 1u : 0u;
      }
      EXPECT_EQ(presses, 1u);
      EXPECT_EQ(releases, 1u);
    }

    ASSERT_TRUE(UnhookOnMessageThread(first));
    g_first.Clear();
    g_second.Clear();
    ASSERT_TRUE(Xdotool({"key", "b"}));
    // The second hook's delivery is posted after the first's would be: once it has run, so would have the first.
    ASSERT_TRUE(g_second.WaitUntil(ReleasesOf('B')));
    ASSERT_TRUE(OnMessageThread([] {}));
    EXPECT_TRUE(g_first.Items().empty());
    EXPECT_TRUE(UnhookOnMessageThread(second));
  });
}

// A procedure that, on its first call, holds the message thread until it is released.
std::atomic<int> g_heldCalls{0};
std::atomic<bool> g_inHeldCall{false};
std::atomic<bool> g_releaseHeldCall{false};
std::atomic<bool> g_callAfterUnhook{false};
std::atomic<bool> g_unhookReturned{false};

LRESULT CALLBACK HoldingProc(int code, WPARAM wParam, LPARAM lParam) {
  if (g_unhookReturned) g_callAfterUnhook = true;
  if (g_heldCalls++ == 0) {
    g_inHeldCall = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!g_releaseHeldCall && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    g_inHeldCall = false;
  }
  return CallNextHookEx(nullptr, code, wParam, lParam);
}

TEST_F(StandinKeyboardHook, UnhookFromAnotherThreadWaitsForTheCallInProgressAndEndsTheCalls) {
  ASSERT_TRUE(SetHooksTimeout(1000));  // the witness's call waits behind the held one, which must stay within it
  RunWithMessageLoop([&] {
    const HHOOK held = InstallOnMessageThread(&HoldingProc);
    const HHOOK witness = InstallOnMessageThread(&SecondProc);
    ASSERT_NE(held, nullptr);
    ASSERT_NE(witness, nullptr);
    ASSERT_TRUE(Xdotool({"key", "a"}));
    const auto entered = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!g_inHeldCall && std::chrono::steady_clock::now() < entered) std::this_thread::yield();
    ASSERT_TRUE(g_inHeldCall);

    std::atomic<bool> inCallWhenReturned{true};
    std::thread worker([&] {  // like the agent's exit-event worker
      const BOOL removed = UnhookWindowsHookEx(held);
      inCallWhenReturned = g_inHeldCall.load();
      g_unhookReturned = true;
      EXPECT_TRUE(removed);
    });
    // While the call is held, the unhook must not return.
    const auto watch = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < watch) {
      EXPECT_FALSE(g_unhookReturned) << "UnhookWindowsHookEx returned during a call of the procedure";
      std::this_thread::yield();
    }
    g_releaseHeldCall = true;
    worker.join();
    EXPECT_FALSE(inCallWhenReturned);

    ASSERT_TRUE(Xdotool({"key", "b"}));
    ASSERT_TRUE(g_second.WaitUntil(ReleasesOf('B')));
    ASSERT_TRUE(OnMessageThread([] {}));
    EXPECT_FALSE(g_callAfterUnhook);
    EXPECT_EQ(g_heldCalls, 1);
    EXPECT_TRUE(UnhookOnMessageThread(witness));
  });
}

// A procedure that sleeps in its first call of a press or of a release.
std::atomic<int> g_sleepMilliseconds{0};
std::atomic<bool> g_sleepOnRelease{false};
std::atomic<bool> g_slept{false};
Recorder<DWORD> g_sleeperReleases;
std::atomic<int> g_sleeperCalls{0};

LRESULT CALLBACK SleepingProc(int code, WPARAM wParam, LPARAM lParam) {
  ++g_sleeperCalls;
  const auto* event = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lParam);
  const bool release = (event->flags & LLKHF_UP) != 0;
  if (release == g_sleepOnRelease && !g_slept.exchange(true)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(g_sleepMilliseconds.load()));
  }
  if (release) g_sleeperReleases.Add(event->vkCode);
  return CallNextHookEx(nullptr, code, wParam, lParam);
}

// A key whose call ends later than the user's LowLevelHooksTimeout after the key was sent (at most
// 1000 ms, 300 ms when the value is missing) removes the hook without notice: it is called for no later
// key, also not for one that waited behind the slow call, and its handle can still be unhooked.
TEST_F(StandinKeyboardHook, AProcedureThatOverrunsTheTimeLimitIsRemovedSilently) {
  const struct {
    const char* what;
    std::optional<DWORD> timeout;
    bool sleepOnRelease;  // else on the press, and the release waits behind the call
    int sleepMilliseconds;
    bool removed;
  } cases[] = {
      {"the default limit, overrun by the release's call", std::nullopt, true, 600, true},
      {"the default limit, overrun by the press's call", std::nullopt, false, 600, true},
      {"the default limit, kept", std::nullopt, true, 0, false},
      {"a limit of 1000 ms, kept", 1000, true, 600, false},
      {"a limit above 1000 ms counts as 1000", 5000, true, 1300, true},
      {"a limit below the default", 100, true, 250, true},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    winstandin::testing::ScopedMachine machine;
    if (test.timeout) {
      ASSERT_TRUE(SetHooksTimeout(*test.timeout));
    }
    g_sleepMilliseconds = test.sleepMilliseconds;
    g_sleepOnRelease = test.sleepOnRelease;
    g_slept = false;
    g_sleeperCalls = 0;
    g_sleeperReleases.Clear();
    g_second.Clear();
    RunWithMessageLoop([&] {
      const HHOOK sleeper = InstallOnMessageThread(&SleepingProc);
      ASSERT_NE(sleeper, nullptr);
      ASSERT_TRUE(Xdotool({"key", "a"}));
      ASSERT_TRUE(OnMessageThread([] {}, std::chrono::seconds(10)));  // past the sleep
      // A hook installed now shows when the later keys have been delivered.
      const HHOOK witness = InstallOnMessageThread(&SecondProc);
      ASSERT_NE(witness, nullptr);
      ASSERT_TRUE(XdotoolThenFence({"key", "b"}));
      ASSERT_TRUE(g_second.WaitUntil(ReleasesOf(kFenceVirtualKey)));
      ASSERT_TRUE(OnMessageThread([] {}));
      std::vector<DWORD> expected{'A', 'B', static_cast<DWORD>(kFenceVirtualKey)};
      if (test.removed) expected = test.sleepOnRelease ? std::vector<DWORD>{'A'} : std::vector<DWORD>{};
      EXPECT_EQ(g_sleeperReleases.Items(), expected);
      if (test.removed) {
        EXPECT_EQ(g_sleeperCalls, test.sleepOnRelease ? 2 : 1);
      }
      EXPECT_TRUE(UnhookOnMessageThread(sleeper));
      EXPECT_TRUE(UnhookOnMessageThread(witness));
    });
  }
}

// Keys typed while the session is locked, or at the sign-in screen, go to the secure desktop: the hooks of
// the user's desktop do not see them. A process from outside the stand-in is a terminal of the console session.
TEST_F(StandinKeyboardHook, KeysOfALockedSessionOrTheSignInScreenReachNoHook) {
  const struct {
    const char* what;
    std::vector<std::string> winctl;
    const char* session;  // the process's WINSTANDIN_SESSION; none: a process from outside the stand-in
    bool arrive;
  } cases[] = {
      {"a terminal of the console at the sign-in screen", {}, nullptr, true},
      {"a terminal of the locked console", {"session logon 1", "session lock 1"}, nullptr, false},
      {"a terminal of the console while another session is locked", {"session logon 2", "session lock 2"}, nullptr,
       true},
      {"a process of a signed-in session", {"session logon 1"}, "1", true},
      {"a process of a locked session", {"session logon 1", "session lock 1"}, "1", false},
      {"a process of an unlocked session", {"session logon 1", "session lock 1", "session unlock 1"}, "1", true},
      {"a process of a session at the sign-in screen", {}, "1", false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    winstandin::testing::ScopedMachine machine;
    for (const std::string& words : test.winctl) ASSERT_EQ(machine.Winctl(words), 0) << words;
    if (test.session != nullptr) {
      ::setenv("WINSTANDIN_SESSION", test.session, 1);
    } else {
      ::unsetenv("WINSTANDIN_SESSION");
    }
    g_first.Clear();
    RunWithMessageLoop([&] {
      const HHOOK hook = InstallOnMessageThread(&FirstProc);
      ASSERT_NE(hook, nullptr);
      ASSERT_TRUE(XdotoolThenFence({"key", "a"}));
      if (test.arrive) {
        ASSERT_TRUE(g_first.WaitUntil(ReleasesOf(kFenceVirtualKey)));
        EXPECT_TRUE(ReleasesOf('A')(g_first.Items()));
      } else {
        // The display has the keys once xdotool returns; the reader reads them well within this time.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ASSERT_TRUE(OnMessageThread([] {}));
        EXPECT_TRUE(g_first.Items().empty());
      }
      EXPECT_TRUE(UnhookOnMessageThread(hook));
    });
    ::unsetenv("WINSTANDIN_SESSION");
  }
}

HHOOK g_selfRemovingHook = nullptr;
std::atomic<int> g_selfRemovingCalls{0};
std::atomic<BOOL> g_selfRemoved{FALSE};

LRESULT CALLBACK SelfRemovingProc(int code, WPARAM wParam, LPARAM lParam) {
  if (g_selfRemovingCalls++ == 0) g_selfRemoved = UnhookWindowsHookEx(g_selfRemovingHook);
  return CallNextHookEx(nullptr, code, wParam, lParam);
}

TEST_F(StandinKeyboardHook, AProcedureCanUnhookItself) {
  RunWithMessageLoop([&] {
    ASSERT_TRUE(OnMessageThread([] { g_selfRemovingHook = SetWindowsHookExW(WH_KEYBOARD_LL, &SelfRemovingProc, nullptr, 0); }));
    ASSERT_NE(g_selfRemovingHook, nullptr);
    const HHOOK witness = InstallOnMessageThread(&SecondProc);
    ASSERT_NE(witness, nullptr);
    ASSERT_TRUE(Xdotool({"key", "a", "b"}));
    ASSERT_TRUE(g_second.WaitUntil(ReleasesOf('B')));
    ASSERT_TRUE(OnMessageThread([] {}));
    EXPECT_EQ(g_selfRemovingCalls, 1);
    EXPECT_TRUE(g_selfRemoved);
    EXPECT_TRUE(UnhookOnMessageThread(witness));
  });
}

TEST_F(StandinKeyboardHook, BadRequestsFailWithTheWindowsErrors) {
  const struct {
    const char* what;
    int idHook;
    HOOKPROC procedure;
    bool ownThread;
    DWORD error;
  } cases[] = {
      {"a hook type other than WH_KEYBOARD_LL", 2, &FirstProc, false, ERROR_INVALID_HOOK_FILTER},
      {"no procedure", WH_KEYBOARD_LL, nullptr, false, ERROR_INVALID_FILTER_PROC},
      {"one thread only", WH_KEYBOARD_LL, &FirstProc, true, ERROR_GLOBAL_ONLY_HOOK},
  };
  RunWithMessageLoop([&] {
    for (const auto& bad : cases) {
      SCOPED_TRACE(bad.what);
      HHOOK hook = reinterpret_cast<HHOOK>(1);
      DWORD error = 0;
      ASSERT_TRUE(OnMessageThread([&] {
        SetLastError(0);
        hook = SetWindowsHookExW(bad.idHook, bad.procedure, nullptr, bad.ownThread ? GetCurrentThreadId() : 0);
        error = GetLastError();
      }));
      EXPECT_EQ(hook, nullptr);
      EXPECT_EQ(error, bad.error);
    }
    // This thread runs no message loop through which the procedure could be called.
    SetLastError(0);
    EXPECT_EQ(SetWindowsHookExW(WH_KEYBOARD_LL, &FirstProc, nullptr, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);

    const HHOOK hook = InstallOnMessageThread(&FirstProc);
    ASSERT_NE(hook, nullptr);
    EXPECT_TRUE(UnhookOnMessageThread(hook));
    for (const HHOOK stale : {hook, reinterpret_cast<HHOOK>(0x7777)}) {
      SetLastError(0);
      EXPECT_FALSE(UnhookWindowsHookEx(stale));
      EXPECT_EQ(GetLastError(), ERROR_INVALID_HOOK_HANDLE);
    }
  });
}

}  // namespace
