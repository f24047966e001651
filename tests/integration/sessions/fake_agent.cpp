// A stand-in for PivaloAgent.exe in the session tests, where the agent itself is not the point. What it
// does is read from "fake-agent-mode" in the machine directory: "exit" ends it at once; otherwise it makes
// its session's exit event as the agent does, waits for it, writes "fake-agent-PID.quit" into the machine
// directory and ends.
#include <fstream>
#include <sstream>
#include <string>

#include "Common/channel_message.h"
#include "Platform/session_api.h"
#include "Platform/windows_api.h"
#include "core/machine.h"

int main() {
  const auto root = winstandin::machine::Root();
  std::ifstream modeFile(root / "fake-agent-mode");
  std::string mode;
  modeFile >> mode;
  if (mode == "exit") return 0;
  DWORD session = 0xFFFFFFFF;
  ProcessIdToSessionId(GetCurrentProcessId(), &session);
  const std::wstring name = qmz::GetUserProcessExitEventName(session);
  HANDLE exitEvent = CreateEventW(nullptr, FALSE, FALSE, name.c_str());
  if (exitEvent == nullptr) return 1;
  WaitForSingleObject(exitEvent, INFINITE);
  std::ofstream(root / ("fake-agent-" + std::to_string(GetCurrentProcessId()) + ".quit")) << "quit\n";
  return 0;
}
