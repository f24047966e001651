// PivaloAgent.exe under Wine on the X display: greeted by the service's server under Wine, it shows a
// broadcast's picture on the screen (told apart from the other 22 by its pixels), and quits when its
// session's exit event is set.
#include <gtest/gtest.h>

#include <vector>

#include "PivaloService/Source/PivaloService.h"
#include "program_test_support.h"
#include "screen_pictures.h"
#include "service_server.h"

namespace {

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
    osd = qmz::testing::VisibleWindowOf(agent.Id());
  }
  ASSERT_NE(nullptr, osd) << "no picture shown";
  std::vector<qmz::testing::PictureOnScreen> seen;
  EXPECT_TRUE(qmz::testing::WaitForPictureOnScreen(osd, "fan_max.png", 5000, &seen))
      << qmz::testing::Describe(seen);

  ASSERT_TRUE(qmz::testing::SetAgentExitEvent(agent.Id()));
  EXPECT_EQ(0u, agent.WaitForExit(15000));
}

}  // namespace
