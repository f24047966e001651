// idle_host SECONDS: the agent idle under Wine, for scripts/idle-wine. It serves the service's TLS
// WebSocket server, starts PivaloAgent.exe, broadcasts a fan event until its picture shows, waits until
// the picture has left the screen and prints "idle", then lets the agent idle for SECONDS before it sets
// the agent's exit event. Exit code 0 once the agent has ended, 1 on any failure (with a line on stderr).
#include <cstdio>
#include <cstdlib>

#include "Common/channel_message.h"
#include "Common/scope_guards.h"
#include "program_test_support.h"
#include "service_server.h"

namespace {

int Failed(const char* why) {
  std::fprintf(stderr, "idle_host: %s (%lu)\n", why, GetLastError());
  return 1;
}

// The process's top-level windows, hidden ones too: the agent makes its window when it first shows a
// picture, so none means that no show has run on its message thread.
int WindowsOf(DWORD process) {
  struct Count {
    DWORD process;
    int windows;
  } count{process, 0};
  EnumWindows(
      [](HWND window, LPARAM context) -> BOOL {
        auto* c = reinterpret_cast<Count*>(context);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        if (owner == c->process) ++c->windows;
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&count));
  return count.windows;
}

int Run(int seconds) {
  qmz::testing::ServiceServer server;
  if (!server.Started()) return Failed("the TLS files are not in the installation folder (scripts/provision-tls --wine)");
  qmz::PivaloService& service = server.Service();
  qmz::testing::ChildProcess agent(qmz::testing::InstallFolder().getChildFile("PivaloAgent.exe"), L"");
  if (!agent.Started()) return Failed("the agent did not start");
  // Until the agent has greeted, a broadcast reaches no one: it is sent again until the picture shows.
  bool shown = false;
  for (int i = 0; i < 60 && !shown; ++i) {
    service.OnFanStatusChanged(true);
    Sleep(500);
    shown = qmz::testing::VisibleWindowOf(agent.Id()) != nullptr;
  }
  if (!shown) {
    std::fprintf(stderr, "idle_host: the agent %s, with %d windows, none visible\n",
                 agent.WaitForExit(0) != STILL_ACTIVE ? "has ended" : "runs", WindowsOf(agent.Id()));
    return Failed("the agent showed no picture");
  }
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    Sleep(100);
    gone = qmz::testing::VisibleWindowOf(agent.Id()) == nullptr;
  }
  if (!gone) return Failed("the agent's picture stayed");
  std::printf("idle\n");
  std::fflush(stdout);
  Sleep(static_cast<DWORD>(seconds) * 1000);
  DWORD session = 0;
  if (!ProcessIdToSessionId(agent.Id(), &session)) return Failed("no session of the agent");
  HANDLE exitEvent = OpenEventW(EVENT_MODIFY_STATE, FALSE, qmz::GetUserProcessExitEventName(session).c_str());
  if (exitEvent == nullptr) return Failed("no exit event of the agent");
  qmz::HandleGuard closeEvent(exitEvent);
  if (!SetEvent(exitEvent) || agent.WaitForExit(15000) != 0) return Failed("the agent did not quit cleanly");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc == 2 ? std::atoi(argv[1]) : 0;
  if (seconds <= 0) {
    std::fprintf(stderr, "usage: idle_host SECONDS (a positive number)\n");
    return 2;
  }
  return Run(seconds);
}
