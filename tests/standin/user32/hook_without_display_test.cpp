// The stand-in's keyboard hook and key state on a machine without a display.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "Platform/user_api.h"
#include "support/message_loop_runner.h"

namespace {

using keyboard_test::OnMessageThread;
using keyboard_test::RunWithMessageLoop;

LRESULT CALLBACK PassOn(int code, WPARAM wParam, LPARAM lParam) { return CallNextHookEx(nullptr, code, wParam, lParam); }

TEST(StandinKeyboardHookWithoutDisplay, InstallFailsWithAnErrorAndKeyStateReadsOff) {
  const char* display = std::getenv("DISPLAY");
  const std::optional<std::string> saved = display ? std::optional<std::string>(display) : std::nullopt;
  ::unsetenv("DISPLAY");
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
  if (saved) ::setenv("DISPLAY", saved->c_str(), 1);
}

}  // namespace
