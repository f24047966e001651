#include "installed_system.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "PivaloAgent/Source/osd_window.h"
#include "core/processes/process_list.h"
#include "core/services/service_control.h"
#include "core/sessions/session_shell.h"
#include "support/server_test_support.h"

namespace systeme2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// What the installation holds: the two programs (the agent with its manifest), the provisioning program, the
// firmware's MOF script and the pictures.
const char* const kInstalledFiles[] = {"PivaloService.exe", "PivaloAgent.exe",     "PivaloAgent.exe.manifest",
                                       "PivaloProvision.exe", "instmof.bat",       "Assets"};

fs::path LogOf(const fs::path& temp, const char* file) { return temp / "Pivalo" / file; }

}  // namespace

InstalledSystem::InstalledSystem(const std::string& folder) : m_folder(m_machine.Root() / folder) {
  std::error_code ec;
  fs::create_directories(m_folder, ec);
  for (const char* file : kInstalledFiles) {
    fs::copy(fs::path(PIVALO_INSTALL_DIR) / file, m_folder / file, fs::copy_options::recursive, ec);
  }
  if (!qmz::testing::ProvisionTls(m_folder)) m_folder.clear();
  Winctl("clock speed 10");
  if (const auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()) {
    m_bounds = qmz::OSDWindowBounds(display->userArea);
  }
  if (m_screen.IsOpen() && !m_bounds.isEmpty()) m_baseline = m_screen.Grab(m_bounds);
}

InstalledSystem::~InstalledSystem() {
  Winctl("machine shutdown");
  if (const pid_t pid = winstandin::scm::ProcessOf(L"pivalosvc")) ::kill(pid, SIGKILL);
  for (const auto& process : winstandin::process_list::OfThisMachine()) {
    if (static_cast<pid_t>(process.pid) != ::getpid()) ::kill(static_cast<pid_t>(process.pid), SIGKILL);
  }
}

int InstalledSystem::Winctl(const std::string& words, std::string* output) const {
  return m_machine.Winctl(words, output);
}

CommandResult InstalledSystem::Service(const std::string& argument) const {
  CommandResult run;
  run.exitCode = Winctl("runas admin -- '" + (m_folder / "PivaloService.exe").string() + "' " + argument, &run.output);
  return run;
}

bool InstalledSystem::InstallAndBoot() const {
  return !m_folder.empty() && Service("--install").exitCode == 0 && Winctl("machine boot") == 0;
}

std::string InstalledSystem::ServiceState() const {
  std::string output;
  if (Winctl("sc query pivalosvc", &output) != 0) return "MISSING";
  return output.substr(0, output.find(' '));
}

pid_t InstalledSystem::ServicePid() const { return winstandin::scm::ProcessOf(L"pivalosvc"); }

std::string InstalledSystem::ServiceLog() const {
  return ReadText(LogOf(Root() / "Windows" / "SystemTemp", "Pivalo.log"));
}

int InstalledSystem::CountInServiceLog(const std::string& text) const { return Count(ServiceLog(), text); }

bool InstalledSystem::WaitForServiceLog(const std::string& text, int count, std::chrono::milliseconds timeout) const {
  return agente2e::PollUntil([&] { return CountInServiceLog(text) >= count; }, timeout);
}

std::vector<pid_t> InstalledSystem::Agents(uint32_t session) const {
  std::vector<pid_t> agents;
  for (const auto& process : winstandin::session_shell::ProcessesOf(session)) {
    if (fs::path(process.executable).filename() == "PivaloAgent.exe") agents.push_back(static_cast<pid_t>(process.pid));
  }
  return agents;
}

bool InstalledSystem::WaitForAgents(uint32_t session, size_t count, std::chrono::milliseconds timeout) const {
  return agente2e::PollUntil([&] { return Agents(session).size() == count; }, timeout, 50ms);
}

bool InstalledSystem::WaitForShellOpensToEnd(uint32_t session, std::chrono::milliseconds timeout) const {
  // The idle shell runs without arguments; a shell given a program opens it and ends once it has started.
  const auto opening = [&] {
    for (const auto& process : winstandin::session_shell::ProcessesOf(session)) {
      if (fs::path(process.executable).filename() != "explorer.exe") continue;
      const std::string arguments = ReadText("/proc/" + std::to_string(process.pid) + "/cmdline");
      if (arguments.find('\0') + 1 < arguments.size()) return true;
    }
    return false;
  };
  return agente2e::PollUntil([&] { return !opening(); }, timeout, 50ms);
}

std::string InstalledSystem::AgentLog(const std::string& user) const {
  return ReadText(LogOf(Root() / "Users" / user / "AppData" / "Local" / "Temp", "PivaloAgent.log"));
}

int InstalledSystem::CountInAgentLog(const std::string& user, const std::string& text) const {
  return Count(AgentLog(user), text);
}

bool InstalledSystem::WaitForAgentLog(const std::string& user, const std::string& text, int count,
                                      std::chrono::milliseconds timeout) const {
  return agente2e::PollUntil([&] { return CountInAgentLog(user, text) >= count; }, timeout, 50ms);
}

bool InstalledSystem::WaitForGreetedAgent(uint32_t session, int greeting, std::chrono::milliseconds timeout) const {
  return agente2e::PollUntil(
      [&] { return Agents(session).size() == 1 && CountInServiceLog("PivaloAgent.exe ready!") >= greeting; }, timeout,
      50ms);
}

juce::Image InstalledSystem::Picture(const std::string& file) const {
  return juce::ImageFileFormat::loadFrom(juce::File((m_folder / "Assets" / file).string()));
}

bool InstalledSystem::PictureOnScreen(const juce::Image& picture) const {
  if (!picture.isValid() || m_bounds.isEmpty()) return false;
  const juce::Point<int> origin{m_bounds.getX() + (m_bounds.getWidth() - picture.getWidth()) / 2,
                                m_bounds.getBottom() - picture.getHeight()};
  int checked = 0;
  const int mismatches = osdtest::OpaqueMismatches(picture, origin, m_screen.Grab(m_bounds), &checked);
  return checked > 0 && mismatches == 0;
}

bool InstalledSystem::WaitForPicture(const std::string& file, std::chrono::milliseconds timeout) const {
  const juce::Image picture = Picture(file);
  return agente2e::PollUntil([&] { return PictureOnScreen(picture); }, timeout, 10ms);
}

bool InstalledSystem::ScreenClear() const {
  return !m_bounds.isEmpty() && m_screen.Grab(m_bounds).pixels == m_baseline.pixels;
}

bool InstalledSystem::WaitForScreenClear(std::chrono::milliseconds timeout) const {
  return agente2e::PollUntil([&] { return ScreenClear(); }, timeout, 10ms);
}

bool InstalledSystem::ScreenStaysClear(std::chrono::milliseconds span) const {
  return !agente2e::PollUntil([&] { return !ScreenClear(); }, span, 10ms);
}

}  // namespace systeme2e
