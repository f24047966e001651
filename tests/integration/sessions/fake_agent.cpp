// A stand-in for PivaloAgent.exe in the session tests, where the agent itself is not the point. The
// "PivaloAgent.exe" beside the test binary is a link to this program under another name, so that a start
// of it is not seen by name at once. It reads "fake-agent-mode" in the machine directory: "exit" ends it
// at once, so that no PivaloAgent.exe ever shows up; otherwise it runs on as its copy named
// "PivaloAgent.exe", which makes its session's exit event as the agent does, waits for it, writes
// "fake-agent-PID.quit" into the machine directory and ends.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "Common/channel_message.h"
#include "Platform/session_api.h"
#include "Platform/windows_api.h"
#include "core/machine/machine.h"

int main(int, char** argv) {
  const auto root = winstandin::machine::Root();
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  if (self.filename() != "PivaloAgent.exe") {
    std::ifstream modeFile(root / "fake-agent-mode");
    std::string mode;
    modeFile >> mode;
    if (mode == "exit") return 0;
    const std::string agent = (self.parent_path() / "PivaloAgent.exe").string();
    ::execv(agent.c_str(), argv);
    return 127;
  }
  DWORD session = 0xFFFFFFFF;
  ProcessIdToSessionId(GetCurrentProcessId(), &session);
  const std::wstring name = qmz::GetUserProcessExitEventName(session);
  HANDLE exitEvent = CreateEventW(nullptr, FALSE, FALSE, name.c_str());
  if (exitEvent == nullptr) return 1;
  WaitForSingleObject(exitEvent, INFINITE);
  std::ofstream(root / ("fake-agent-" + std::to_string(GetCurrentProcessId()) + ".quit")) << "quit\n";
  return 0;
}
