// PivaloAgent.exe under Wine on the X display: greeted by the service's server under Wine, it shows a
// broadcast's picture on the screen, and quits when its session's exit event is set.
#include <gtest/gtest.h>

#include <string>

#include "Common/channel_message.h"
#include "Common/scope_guards.h"
#include "PivaloService/Source/PivaloService.h"
#include "program_test_support.h"
#include "service_server.h"

namespace {

using qmz::testing::VisibleWindowOf;

// The agent greets the service's server, run here on Windows sockets; a fan broadcast then has it show
// the fan picture (the agent's session is the active console session).
TEST(WindowsAgentProgramTest, GreetedShowsTheBroadcastPictureAndQuitsOnItsExitEvent) {
  qmz::testing::ServiceServer server;
  ASSERT_TRUE(server.Started()) << "the installation's TLS files";
  qmz::PivaloService& service = server.Service();

  qmz::testing::ChildProcess agent(qmz::testing::InstallFolder().getChildFile("PivaloAgent.exe"), L"");
  ASSERT_TRUE(agent.Started()) << GetLastError();
  // Until the agent has greeted, a broadcast reaches no one: it is sent again until the picture shows.
  HWND osd = nullptr;
  for (int i = 0; i < 60 && osd == nullptr; ++i) {
    service.OnFanStatusChanged(true);
    Sleep(500);
    osd = VisibleWindowOf(agent.Id());
  }
  ASSERT_NE(nullptr, osd) << "no picture shown";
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
