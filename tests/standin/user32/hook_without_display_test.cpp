// The stand-in's keyboard hook and key state on a machine without a display.
#include <gtest/gtest.h>

#include "Platform/user_api.h"
#include "support/message_loop_runner.h"

namespace {

using keyboard_test::OnMessageThread;
using keyboard_test::RunWithMessageLoop;

LRESULT CALLBACK PassOn(int code, WPARAM wParam, LPARAM lParam) { return CallNextHookEx(nullptr, code, wParam, lParam); }

TEST(StandinKeyboardHookWithoutDisplay, InstallFailsWithAnErrorAndKeyStateReadsOff) {
  const keyboard_test::WithoutDisplay withoutDisplay;
  RunWithMessageLoop([&] {
    HHOOK hook = reinterpret_cast<HHOOK>(1);
    DWORD error = 0;
    ASSERT_TRUE(OnMessageThread([&] {
      hook = SetWindowsHookExW(WH_KEYBOARD_LL, &PassOn, nullptr, 0);
      error = GetLastError();
    }));
    EXPECT_EQ(hook, nullptr);
    EXPECT_EQ(error, ERROR_ACCESS_DENIED);
    for (const int vk : {VK_CAPITAL, VK_NUMLOCK}) EXPECT_EQ(GetKeyState(vk), 0);
  });
}

}  // namespace
