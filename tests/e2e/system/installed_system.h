// The whole system on a stand-in machine, as the installer puts it there: a copy of the installation folder in
// the machine's C:\Program Files\QMZ\Pivalo (or another folder of the machine), provisioned by its
// PivaloProvision.exe, the service installed by PivaloService.exe --install as an administrator
// and run by the stand-in control manager, session 1 logged on with its shell on the X display of the test.
// The screen is read where the agent shows its pictures.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "support/agent_process.h"
#include "support/osd_test_support.h"
#include "support/text_files.h"
#include "testing/scoped_machine.h"

namespace systeme2e {

struct CommandResult {
  int exitCode = -1;
  std::string output;
};

class InstalledSystem {
 public:
  // The installation is copied into the folder (relative to the machine's C:\) and provisioned, the
  // machine's clock runs at ten times its speed; nothing is installed or started yet.
  explicit InstalledSystem(const std::string& folder = "Program Files/QMZ/Pivalo");
  // Shuts the machine down and ends whatever of it still runs.
  ~InstalledSystem();
  InstalledSystem(const InstalledSystem&) = delete;
  InstalledSystem& operator=(const InstalledSystem&) = delete;

  const std::filesystem::path& Folder() const { return m_folder; }
  const std::filesystem::path& Root() const { return m_machine.Root(); }
  int Winctl(const std::string& words, std::string* output = nullptr) const;
  // PivaloService.exe with one argument, run through winctl runas admin.
  CommandResult Service(const std::string& argument) const;
  // Installs the service and boots the machine; false when either failed.
  bool InstallAndBoot() const;

  // The service's state in the control manager: RUNNING, STOPPED, ..., MISSING when it is not installed.
  std::string ServiceState() const;
  pid_t ServicePid() const;
  std::string ServiceLog() const;  // the log of the service (LocalSystem's temporary folder)
  int CountInServiceLog(const std::string& text) const;
  bool WaitForServiceLog(const std::string& text, int count, std::chrono::milliseconds timeout) const;

  // The agent processes running in the session.
  std::vector<pid_t> Agents(uint32_t session) const;
  bool WaitForAgents(uint32_t session, size_t count, std::chrono::milliseconds timeout) const;
  // Until no shell of the session is opening a program any more: what it opened has then started.
  bool WaitForShellOpensToEnd(uint32_t session, std::chrono::milliseconds timeout) const;
  std::string AgentLog(const std::string& user) const;
  int CountInAgentLog(const std::string& user, const std::string& text) const;
  bool WaitForAgentLog(const std::string& user, const std::string& text, int count,
                       std::chrono::milliseconds timeout) const;
  // One agent runs in the session and the service has answered its greeting number `greeting` (counted
  // over the life of the machine), so that it receives every later broadcast.
  bool WaitForGreetedAgent(uint32_t session, int greeting, std::chrono::milliseconds timeout) const;

  // The pictures of the installation, and the screen where the agent shows them.
  juce::Image Picture(const std::string& file) const;
  bool PictureOnScreen(const juce::Image& picture) const;
  bool WaitForPicture(const std::string& file, std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) const;
  // No picture of the agent is on the screen (the screen is as it was before the system ran).
  bool ScreenClear() const;
  bool WaitForScreenClear(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;
  bool ScreenStaysClear(std::chrono::milliseconds span) const;

 private:
  winstandin::testing::ScopedMachine m_machine;
  std::filesystem::path m_folder;
  osdtest::Screen m_screen;
  juce::Rectangle<int> m_bounds;
  osdtest::ScreenArea m_baseline;
};

using qmz::testing::Count;
using qmz::testing::ReadText;

}  // namespace systeme2e
