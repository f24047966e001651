// The agent's keyboard hook procedure and manager where no key event is needed: the procedure's rules
// on a given event, and the manager on a machine without a display.
#include <gtest/gtest.h>

#include <optional>

#include "PivaloAgent/Source/keyboard_hook.h"
#include "support/message_loop_runner.h"

namespace {

using keyboard_test::OnMessageThread;
using keyboard_test::RunWithMessageLoop;

TEST(KeyboardHookProcedure, BuildsTheKeyboardInfoAndPassesOnOrSwallowsTheKey) {
  const struct {
    const char* what;
    int code;
    DWORD flags;
    bool callbackSet;
    bool swallow;
    bool callbackCalled;
    LRESULT result;
  } cases[] = {
      {"a press", HC_ACTION, 0, true, false, true, 0},
      {"a release", HC_ACTION, LLKHF_UP, true, false, true, 0},
      {"an extended release", HC_ACTION, LLKHF_UP | LLKHF_EXTENDED, true, false, true, 0},
      {"an extended press with Alt", HC_ACTION, LLKHF_EXTENDED | LLKHF_ALTDOWN, true, false, true, 0},
      {"a swallowed key", HC_ACTION, 0, true, true, true, 1},
      {"a negative code", -1, 0, true, true, false, 0},
      {"no callback", HC_ACTION, LLKHF_UP, false, true, false, 0},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    std::optional<qmz::KeyboardInfo> received;
    if (test.callbackSet) {
      qmz::SetKeyboardHookCallback([&received, swallow = test.swallow](const qmz::KeyboardInfo& info) {
        received = info;
        return swallow;
      });
    } else {
      qmz::SetKeyboardHookCallback(nullptr);
    }
    KBDLLHOOKSTRUCT event{0xB3, 0x22, test.flags, 123456u, 0};
    const LRESULT result = qmz::LowLevelKeyboardProc(test.code, test.flags & LLKHF_UP ? WM_KEYUP : WM_KEYDOWN,
                                                     reinterpret_cast<LPARAM>(&event));
    EXPECT_EQ(result, test.result);
    ASSERT_EQ(received.has_value(), test.callbackCalled);
    if (!received) continue;
    EXPECT_EQ(received->virtual_key, 0xB3u);
    EXPECT_EQ(received->scan_code, 0x22u);
    EXPECT_EQ(received->flags, test.flags);
    EXPECT_EQ(received->time, 123456u);
    EXPECT_EQ(received->is_break, (test.flags & 0x80) != 0);
    EXPECT_EQ(received->is_extension, (test.flags & 0x01) != 0);
  }
  qmz::SetKeyboardHookCallback(nullptr);
}

TEST(AgentKeyboardHookWithoutDisplay, InstallGivesNullAndUninstallDoesNothing) {
  const keyboard_test::WithoutDisplay withoutDisplay;
  RunWithMessageLoop([&] {
    HHOOK hook = reinterpret_cast<HHOOK>(1);
    ASSERT_TRUE(OnMessageThread([&] {
      qmz::KeyboardHookManager manager;
      qmz::SetKeyboardHookCallback([](const qmz::KeyboardInfo&) { return false; });
      hook = manager.Install();
      manager.Uninstall();
    }));
    EXPECT_EQ(hook, nullptr);
  });
  qmz::SetKeyboardHookCallback(nullptr);
}

}  // namespace
