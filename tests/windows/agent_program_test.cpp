// PivaloAgent.exe under Wine on the X display: greeted by the service under Wine, it shows a key's
// picture on the screen, and quits when its session's exit event is set.
#include <gtest/gtest.h>

#include <string>

#include "Common/channel_message.h"
#include "Common/scope_guards.h"
#include "program_test_support.h"
#include "service_log.h"

namespace {

using qmz::testing::ReadFrom;
using qmz::testing::WaitForText;

void PressAndRelease(WORD key) {
  INPUT inputs[2]{};
  inputs[0].type = INPUT_KEYBOARD;
  inputs[0].ki.wVk = key;
  inputs[1] = inputs[0];
  inputs[1].ki.dwFlags = KEYEVENTF_KEYUP;
  SendInput(2, inputs, sizeof(INPUT));
}

struct Found {
  DWORD process;
  HWND window;
};

// The agent's visible top-level window: the OSD window while it shows a picture.
HWND VisibleWindowOf(DWORD process) {
  Found found{process, nullptr};
  EnumWindows(
      [](HWND window, LPARAM context) -> BOOL {
        auto* f = reinterpret_cast<Found*>(context);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        if (owner != f->process || !IsWindowVisible(window)) return TRUE;
        f->window = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found.window;
}

TEST(WindowsAgentProgramTest, GreetedShowsTheCapsLockPictureAndQuitsOnItsExitEvent) {
  qmz::testing::RunningService service;
  ASSERT_TRUE(service.Running());
  const juce::File log = qmz::testing::ServiceLogFile();

  qmz::testing::ChildProcess agent(qmz::testing::InstallFolder().getChildFile("PivaloAgent.exe"), L"");
  ASSERT_TRUE(agent.Started()) << GetLastError();
  ASSERT_TRUE(WaitForText(log, "qmz::PivaloService::OnWebSocketMessage() PivaloAgent.exe ready!", service.LogOffset()))
      << ReadFrom(log, service.LogOffset());

  const bool capsWasOn = (GetKeyState(VK_CAPITAL) & 1) != 0;
  PressAndRelease(VK_CAPITAL);
  qmz::CleanupGuard restoreCaps([] { PressAndRelease(VK_CAPITAL); });
  HWND osd = nullptr;
  for (int i = 0; i < 100 && osd == nullptr; ++i) {
    osd = VisibleWindowOf(agent.Id());
    if (osd == nullptr) Sleep(20);  // the agent shows the picture on its own message thread
  }
  ASSERT_NE(nullptr, osd) << "no picture shown for Caps Lock " << (capsWasOn ? "off" : "on");
  RECT bounds{};
  ASSERT_TRUE(GetWindowRect(osd, &bounds));
  HDC screen = GetDC(nullptr);
  const COLORREF plate = GetPixel(screen, (bounds.left + bounds.right) / 2, bounds.bottom - 20);
  ReleaseDC(nullptr, screen);
  EXPECT_EQ(RGB(0x1c, 0x20, 0x26), plate) << std::hex << plate;

  DWORD session = 0;
  ASSERT_TRUE(ProcessIdToSessionId(agent.Id(), &session));
  HANDLE exitEvent = OpenEventW(EVENT_MODIFY_STATE, FALSE, qmz::GetUserProcessExitEventName(session).c_str());
  ASSERT_NE(nullptr, exitEvent) << GetLastError();
  qmz::HandleGuard closeEvent(exitEvent);
  ASSERT_TRUE(SetEvent(exitEvent));
  EXPECT_EQ(0u, agent.WaitForExit(15000));
}

}  // namespace
