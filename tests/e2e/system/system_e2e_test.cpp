// Both programs as real processes, installed into one folder as a user installs them: the service run by the
// stand-in control manager starts the agent in the console session, and what the firmware, the keyboard, the
// sessions and the service's controls do shows on the X screen.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/sessions/session_shell.h"
#include "support/key_pictures.h"
#include "installed_system.h"

namespace systeme2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kGreeted = "PivaloAgent.exe ready!";
const std::string kLaunch = "  Start PivaloUser.exe, Path = ";
const std::string kExitLine = "The exit event signaled, process need to close...";
const std::string kIgnored = "qmz::VanticUserProcess::OnWebSocketMessage() not the active session, ignore this message: ";

class SystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "needs an X display";
    m_display = display;
    osdtest::IgnoreXErrors();
    m_system = std::make_unique<InstalledSystem>();
    ASSERT_FALSE(m_system->Folder().empty()) << "the installation could not be provisioned";
  }

  // Installs and boots: the service starts while the console shows the sign-in screen, and the console
  // user signs in. The agent of session 1 is greeted, and both starters of the boot have ended: the
  // start-up worker (which finds the session at the sign-in screen, or already signed in and then starts an
  // agent) and the log-on handler (which may launch a second agent before it sees the first; that one finds
  // the single-instance lock taken and ends).
  void Boot() {
    ASSERT_TRUE(m_system->InstallAndBoot());
    ASSERT_TRUE(m_system->WaitForGreetedAgent(1, 1, 30s)) << Logs();
    ASSERT_TRUE(agente2e::PollUntil(
        [&] {
          const std::string log = m_system->ServiceLog();
          const bool workerDone = Count(log, "OnStart() user process launched") + Count(log, "OnStart() failed") +
                                      Count(log, "OnStart() worker thread: the session did not become active: 1\n") ==
                                  1;
          const bool logonDone =
              Count(log, "qmz::PivaloService::OnUserLogon\n") == 1 &&
              Count(log, "OnUserLogon() user process is not running") ==
                  Count(log, "OnUserLogon() user process launched") + Count(log, "OnUserLogon() failed");
          return workerDone && logonDone;
        },
        30s))
        << Logs();
    // A second agent that the log-on started ends at once (the lock is taken), once it has started.
    ASSERT_TRUE(m_system->WaitForShellOpensToEnd(1, 10s)) << Logs();
    ASSERT_TRUE(m_system->WaitForAgents(1, 1, 10s)) << Logs();
    EXPECT_EQ(0, m_system->CountInServiceLog("OnStart() failed")) << Logs();
    EXPECT_EQ(0, m_system->CountInServiceLog("OnUserLogon() failed")) << Logs();
    ASSERT_TRUE(m_system->WaitForScreenClear());
  }

  std::string Logs() const {
    return "service log:\n" + m_system->ServiceLog() + "\nagent log of user1:\n" + m_system->AgentLog("user1");
  }

  int Winctl(const std::string& words, std::string* output = nullptr) const { return m_system->Winctl(words, output); }

  // The hook is installed right after the agent's window; the first media key that shows tells it is in place.
  bool WaitForTheAgentsHook() const {
    return agente2e::PollUntil(
        [&] {
          agente2e::Run({"xdotool", "key", "XF86AudioPlay"});
          return m_system->WaitForPicture("play_pause.png", 500ms);
        },
        10s, 0ms);
  }

  std::string m_display;
  juce::ScopedJuceInitialiser_GUI m_juce;
  std::unique_ptr<InstalledSystem> m_system;
};

TEST_F(SystemTest, EveryFirmwareEventShowsItsPictureInOrderAndTheMicrophoneKeyMutes) {
  Boot();
  std::string audio;
  ASSERT_EQ(0, Winctl("audio status", &audio));
  ASSERT_EQ("capture: present unmuted\n", audio);
  const struct {
    const char* event;
    const char* file;
    const char* touchpadEnabled;  // the touchpad registry value set before the event, or none
    const char* audio;            // the capture device afterwards, for the microphone key
  } cases[] = {
      // The touchpad setting that the picture reads follows the lock: each starts from the other value.
      {"touchpad locked", "touchpad_off.png", "1", nullptr},
      {"touchpad unlocked", "touchpad_on.png", "0", nullptr},
      {"fan max", "fan_max.png", nullptr, nullptr},
      {"fan normal", "fan_normal.png", nullptr, nullptr},
      {"fnlock on", "fnlock.png", nullptr, nullptr},
      {"fnlock off", "fn unlock.png", nullptr, nullptr},
      {"mic", "mic off.png", nullptr, "capture: present muted\n"},
      {"mic", "mic.png", nullptr, "capture: present unmuted\n"},
      {"mode turbo", "turbo.png", nullptr, nullptr},
      {"mode game", "game.png", nullptr, nullptr},
      {"mode normal", "normal.png", nullptr, nullptr},
      {"camera on", "camera_on.png", nullptr, nullptr},
      {"camera off", "camera_off.png", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.event) + ": " + c.file);
    if (c.touchpadEnabled != nullptr) {
      ASSERT_EQ(0, Winctl(std::string("reg set 'HKCU\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\PrecisionTouchPad"
                                      "\\Status' Enabled dword ") +
                          c.touchpadEnabled));
    }
    ASSERT_FALSE(m_system->PictureOnScreen(m_system->Picture(c.file)));
    std::string delivered;
    ASSERT_EQ(0, Winctl(std::string("firmware ") + c.event, &delivered));
    EXPECT_EQ("delivered to 1 of 1 subscribers\n", delivered);
    EXPECT_TRUE(m_system->WaitForPicture(c.file));
    if (c.audio != nullptr) {
      ASSERT_EQ(0, Winctl("audio status", &audio));
      EXPECT_EQ(c.audio, audio);
    }
  }
  // Events the firmware reports without an operation show nothing.
  ASSERT_TRUE(m_system->WaitForScreenClear());
  ASSERT_EQ(0, Winctl("firmware raise 31000000000000000000000000000000000000000000000000000000000000ff"));
  EXPECT_TRUE(m_system->ScreenStaysClear(700ms));
  EXPECT_EQ(0, m_system->CountInAgentLog("user1", "WARNING"));
}

TEST_F(SystemTest, LockAndMediaKeysShowTheirPictures) {
  Boot();
  ASSERT_TRUE(WaitForTheAgentsHook());
  // Each picture replaces the one before it, from which it differs.
  agente2e::KeyPictures pictures;
  for (const auto& press : agente2e::kKeyPresses) {
    SCOPED_TRACE(press.key);
    const char* file = pictures.Press(press);
    ASSERT_FALSE(m_system->PictureOnScreen(m_system->Picture(file))) << file;
    ASSERT_EQ(0, agente2e::Run({"xdotool", "key", press.key}));
    EXPECT_TRUE(m_system->WaitForPicture(file)) << file;
  }
}

// Keys typed while the session is locked go to the secure desktop, not to the agent's hook: no picture.
// After the unlock the same keys show again (the hook was not lost).
TEST_F(SystemTest, KeysTypedWhileTheSessionIsLockedShowNoPicture) {
  Boot();
  ASSERT_TRUE(WaitForTheAgentsHook());
  ASSERT_TRUE(m_system->WaitForScreenClear());
  ASSERT_EQ(0, Winctl("session lock 1"));
  for (const char* key : {"XF86AudioNext", "XF86AudioStop", "XF86AudioPlay"}) {
    ASSERT_EQ(0, agente2e::Run({"xdotool", "key", key}));
  }
  EXPECT_TRUE(m_system->ScreenStaysClear(1500ms)) << Logs();
  ASSERT_EQ(0, Winctl("session unlock 1"));
  ASSERT_EQ(0, agente2e::Run({"xdotool", "key", "XF86AudioNext"}));
  EXPECT_TRUE(m_system->WaitForPicture("next.png")) << Logs();
}

TEST_F(SystemTest, SessionChangesAndUserCodesDecideWhoStartsAnAgent) {
  Boot();
  const std::vector<pid_t> first = m_system->Agents(1);
  int launches = m_system->CountInServiceLog(kLaunch);

  // Lock and unlock while the agent runs, and code 130: the running agent is found, nothing is launched.
  ASSERT_EQ(0, Winctl("session lock 1"));
  ASSERT_EQ(0, Winctl("session unlock 1"));
  ASSERT_EQ(0, Winctl("sc control pivalosvc 130"));
  ASSERT_TRUE(m_system->WaitForServiceLog("HandleUserControlCodeAsync() user process launched", 1, 10s)) << Logs();
  EXPECT_EQ(1, m_system->CountInServiceLog("qmz::PivaloService::OnSessionChange: Session = 1, Event Type: 7\n"));
  EXPECT_EQ(1, m_system->CountInServiceLog("qmz::PivaloService::OnUserUnlock\n"));
  EXPECT_EQ(launches, m_system->CountInServiceLog(kLaunch));
  EXPECT_EQ(first, m_system->Agents(1));

  // Code 131: the agent quits through its exit event; the next unlock starts a new one.
  ASSERT_EQ(0, Winctl("sc control pivalosvc 131"));
  ASSERT_TRUE(m_system->WaitForAgents(1, 0, 10s)) << Logs();
  EXPECT_EQ(1, m_system->CountInAgentLog("user1", kExitLine));
  ASSERT_EQ(0, Winctl("session lock 1"));
  ASSERT_EQ(0, Winctl("session unlock 1"));
  ASSERT_TRUE(m_system->WaitForGreetedAgent(1, 2, 30s)) << Logs();
  EXPECT_EQ(1, m_system->CountInServiceLog("qmz::PivaloService::OnUserUnlock() user process is not running, launch it, session: 1"));
  ASSERT_EQ(0, Winctl("firmware fan max"));
  EXPECT_TRUE(m_system->WaitForPicture("fan_max.png"));

  // Log-off ends the session and its agent and starts nothing; the console shows the sign-in screen of
  // session 2, and the log-on there starts an agent.
  launches = m_system->CountInServiceLog(kLaunch);
  ASSERT_EQ(0, Winctl("session logoff 1"));
  ASSERT_TRUE(m_system->WaitForServiceLog("qmz::PivaloService::OnUserLogoff\n", 1, 10s)) << Logs();
  ASSERT_TRUE(m_system->WaitForServiceLog("qmz::PivaloService::OnSessionChange: Session = 2, Event Type: 1\n", 1, 10s))
      << Logs();
  EXPECT_TRUE(m_system->Agents(1).empty());
  EXPECT_EQ(launches, m_system->CountInServiceLog(kLaunch));
  ASSERT_EQ(0, Winctl("session logon 2 --user user1"));
  ASSERT_TRUE(m_system->WaitForGreetedAgent(2, 3, 30s)) << Logs();
  ASSERT_TRUE(m_system->WaitForScreenClear());
  ASSERT_EQ(0, Winctl("firmware camera on"));
  EXPECT_TRUE(m_system->WaitForPicture("camera_on.png"));

  // Code 131, then 130: the agent quits and the service starts it again.
  ASSERT_EQ(0, Winctl("sc control pivalosvc 131"));
  ASSERT_TRUE(m_system->WaitForAgents(2, 0, 10s)) << Logs();
  ASSERT_EQ(0, Winctl("sc control pivalosvc 130"));
  ASSERT_TRUE(m_system->WaitForGreetedAgent(2, 4, 30s)) << Logs();
  ASSERT_EQ(0, Winctl("firmware fnlock on"));
  EXPECT_TRUE(m_system->WaitForPicture("fnlock.png"));
  EXPECT_EQ(1u, m_system->Agents(2).size());
}

TEST_F(SystemTest, ASecondSessionThatBecomesTheConsoleSessionGetsTheAgentThatShows) {
  Boot();
  const std::vector<pid_t> first = m_system->Agents(1);
  // A log-on to a session that is not the console's starts nothing.
  ASSERT_EQ(0, Winctl("session logon 2 --user user2 --display " + m_display));
  ASSERT_TRUE(m_system->WaitForServiceLog(
      "qmz::PivaloService::OnUserLogon() the log on session is not the active session (SHOULD NOT HAPPENED), session = 2",
      1, 10s))
      << Logs();
  EXPECT_TRUE(m_system->Agents(2).empty());

  // Session 2 takes the console; code 130 starts its agent there, and only that agent shows.
  ASSERT_EQ(0, Winctl("session connect 2"));
  ASSERT_TRUE(m_system->WaitForServiceLog("qmz::PivaloService::OnConsoleConnect\n", 1, 10s)) << Logs();
  ASSERT_EQ(0, Winctl("sc control pivalosvc 130"));
  ASSERT_TRUE(m_system->WaitForGreetedAgent(2, 2, 30s)) << Logs();
  EXPECT_EQ(first, m_system->Agents(1));
  ASSERT_EQ(0, Winctl("firmware fan max"));
  EXPECT_TRUE(m_system->WaitForPicture("fan_max.png"));
  EXPECT_TRUE(m_system->WaitForAgentLog("user1", kIgnored + "102", 1, 5s));
  EXPECT_EQ(0, m_system->CountInAgentLog("user2", kIgnored));

  // An unlock of the session that left the console is passed over.
  const int launches = m_system->CountInServiceLog(kLaunch);
  ASSERT_EQ(0, Winctl("session unlock 1"));
  ASSERT_TRUE(m_system->WaitForServiceLog("qmz::PivaloService::OnUserUnlock\n", 1, 10s));
  EXPECT_EQ(launches, m_system->CountInServiceLog(kLaunch));

  // At stop only the agent of the session attached to the console is asked to quit.
  ASSERT_EQ(0, Winctl("sc stop pivalosvc"));
  EXPECT_TRUE(m_system->WaitForAgents(2, 0, 10s)) << Logs();
  EXPECT_EQ(1, m_system->CountInAgentLog("user2", kExitLine));
  EXPECT_EQ(first, m_system->Agents(1));
  EXPECT_EQ(0, m_system->CountInAgentLog("user1", kExitLine));
}

TEST_F(SystemTest, StopEndsTheAgentARestartBringsOneBackAndAKilledServiceIsRejoined) {
  Boot();
  const int workerLaunches = m_system->CountInServiceLog("OnStart() user process launched");
  // The stop ends within the server thread's 3000 ms and the session enumeration; the agent quits
  // through its exit event.
  const auto stopAsked = Clock::now();
  ASSERT_EQ(0, Winctl("sc stop pivalosvc"));
  EXPECT_LT(Clock::now() - stopAsked, 4s);
  EXPECT_EQ("STOPPED", m_system->ServiceState());
  ASSERT_TRUE(m_system->WaitForServiceLog("Pivalo program exit.", 1, 5s)) << Logs();
  EXPECT_TRUE(m_system->WaitForAgents(1, 0, 5s)) << Logs();
  EXPECT_EQ(1, m_system->CountInServiceLog("qmz::PivaloService::StopUserProcess() stopping user process, session: 1\n"));
  EXPECT_EQ(1, m_system->CountInAgentLog("user1", kExitLine));

  // A restart brings one agent back, never two, and it shows the service's events.
  ASSERT_EQ(0, Winctl("sc start pivalosvc"));
  ASSERT_TRUE(m_system->WaitForGreetedAgent(1, 2, 30s)) << Logs();
  const std::vector<pid_t> agent = m_system->Agents(1);
  EXPECT_FALSE(agente2e::PollUntil([&] { return m_system->Agents(1) != agent; }, 1s, 50ms));
  ASSERT_EQ(0, Winctl("firmware fan max"));
  EXPECT_TRUE(m_system->WaitForPicture("fan_max.png"));

  // A killed service is seen as stopped; the agent stays and, once the service is started again, rejoins
  // it within its longest back-off of 8 s.
  const int connections = m_system->CountInAgentLog("user1", "qmz::VanticUserProcess::OnWebSocketConnectionMade()");
  const int lost = m_system->CountInAgentLog("user1", "qmz::VanticUserProcess::OnWebSocketConnectionLost()");
  ASSERT_EQ(0, ::kill(m_system->ServicePid(), SIGKILL));
  ASSERT_TRUE(agente2e::PollUntil([&] { return m_system->ServiceState() == "STOPPED"; }, 5s));
  ASSERT_TRUE(m_system->WaitForAgentLog("user1", "qmz::VanticUserProcess::OnWebSocketConnectionLost()", lost + 1, 5s));
  const int launches = m_system->CountInServiceLog(kLaunch);
  ASSERT_EQ(0, Winctl("sc start pivalosvc"));
  const auto started = Clock::now();
  ASSERT_TRUE(m_system->WaitForAgentLog("user1", "qmz::VanticUserProcess::OnWebSocketConnectionMade()",
                                        connections + 1, 12s))
      << Logs();
  EXPECT_LT(Clock::now() - started, 10s);
  ASSERT_TRUE(m_system->WaitForServiceLog(kGreeted, 3, 5s));
  EXPECT_EQ(agent, m_system->Agents(1));
  ASSERT_TRUE(m_system->WaitForServiceLog("OnStart() user process launched", workerLaunches + 2, 10s));
  EXPECT_EQ(launches, m_system->CountInServiceLog(kLaunch));
  ASSERT_TRUE(m_system->WaitForScreenClear());
  ASSERT_EQ(0, Winctl("firmware camera off"));
  EXPECT_TRUE(m_system->WaitForPicture("camera_off.png"));
}

// The control manager tells the services of a session change one after another and waits for each handler,
// 30 s of the machine's time at most. The log-on is told before the session's shell has started: the
// service's handler hands the agent's start to a worker that waits for the shell, and returns, so a second
// service hears of each log-on at once and the System event log records no time-out.
TEST_F(SystemTest, TheLogOnHandlerHoldsUpNoOtherServiceWhileTheShellIsSlow) {
  const std::filesystem::path notes = m_system->Root() / "second-service-notes";
  ASSERT_EQ(0, Winctl("sc create zsecond '\"" TEST_SERVICE_PATH "\" " + notes.string() + "' auto"));
  const auto toldOfLogon = [&](uint32_t session) {
    return ReadText(notes).find("event 5 session " + std::to_string(session) + " ") != std::string::npos;
  };
  Boot();
  EXPECT_TRUE(toldOfLogon(1)) << ReadText(notes);
  std::string events;
  ASSERT_EQ(0, Winctl("machine events", &events));
  EXPECT_EQ("", events);

  // The next user's log-on: winctl returns once both services have answered; at the machine's ten times
  // speed the manager would give up on a handler after 3 s.
  ASSERT_EQ(0, Winctl("session logoff 1"));
  const auto logon = Clock::now();
  ASSERT_EQ(0, Winctl("session logon 2 --user user1"));
  EXPECT_LT(Clock::now() - logon, 2s);
  EXPECT_TRUE(toldOfLogon(2)) << ReadText(notes);
  ASSERT_TRUE(m_system->WaitForGreetedAgent(2, 2, 30s)) << Logs();
  EXPECT_EQ(1, m_system->CountInServiceLog("qmz::PivaloService::OnUserLogon() user process launched"));
  ASSERT_EQ(0, Winctl("machine events", &events));
  EXPECT_EQ("", events);
  EXPECT_EQ(0, Winctl("sc stop zsecond"));
}

// An unlock while the session's shell is gone: the launch worker waits for the shell (50 s of the machine's
// time), the handler does not, so a stop goes through at once and the service's process ends with it.
TEST_F(SystemTest, AStopWhileALaunchWaitsForTheShellEndsTheServiceAtOnce) {
  Boot();
  ASSERT_EQ(0, Winctl("sc control pivalosvc 131"));
  ASSERT_TRUE(m_system->WaitForAgents(1, 0, 10s)) << Logs();
  for (const auto& process : winstandin::session_shell::ProcessesOf(1)) ::kill(static_cast<pid_t>(process.pid), SIGKILL);
  ASSERT_TRUE(agente2e::PollUntil([] { return winstandin::session_shell::ProcessesOf(1).empty(); }, 5s));
  const pid_t service = m_system->ServicePid();
  ASSERT_EQ(0, Winctl("session lock 1"));
  const auto unlock = Clock::now();
  ASSERT_EQ(0, Winctl("session unlock 1"));
  EXPECT_LT(Clock::now() - unlock, 2s);
  ASSERT_TRUE(m_system->WaitForServiceLog("qmz::PivaloService::OnUserUnlock() user process is not running", 1, 5s));
  const auto stop = Clock::now();
  ASSERT_EQ(0, Winctl("sc stop pivalosvc"));
  EXPECT_LT(Clock::now() - stop, 4s);
  EXPECT_EQ("STOPPED", m_system->ServiceState());
  EXPECT_TRUE(agente2e::PollUntil([&] { return ::kill(service, 0) != 0; }, 3s)) << Logs();
  EXPECT_EQ(1, m_system->CountInServiceLog("Pivalo program exit.")) << Logs();
  // The worker ended with the process, before the shell's 50 s were over.
  EXPECT_EQ(0, m_system->CountInServiceLog("OnUserUnlock() failed")) << Logs();
  std::string events;
  ASSERT_EQ(0, Winctl("machine events", &events));
  EXPECT_EQ("", events);
}

// A machine shutdown as Windows 10 and 11 run it: the session's programs end first (the agent with them),
// then the service gets the shutdown control and has WaitToKillServiceTimeout (Windows' 5000 ms) to stop.
TEST_F(SystemTest, AtAMachineShutdownTheAgentEndsFirstAndTheServiceStopsCleanlyInTime) {
  Boot();
  ASSERT_EQ(0, Winctl("clock speed 1"));  // the manager's 5000 ms in real time
  std::string output;
  const auto shutdown = Clock::now();
  ASSERT_EQ(0, Winctl("machine shutdown", &output)) << output;
  const auto took = Clock::now() - shutdown;
  EXPECT_EQ(std::string::npos, output.find("did not stop")) << output << Logs();
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(m_system->Agents(1).empty());
  EXPECT_EQ("STOPPED", m_system->ServiceState());
  std::string history;
  ASSERT_EQ(0, Winctl("sc history pivalosvc", &history));
  const auto reports = qmz::testing::Lines(history);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(0u, reports.back().rfind("STOPPED ", 0)) << history;  // the service's own report, not an end
  const std::string log = m_system->ServiceLog();
  const size_t shutdownLine = log.find("qmz::PivaloService::OnShutdown\n");
  ASSERT_NE(std::string::npos, shutdownLine) << log;
  const std::string atShutdown = log.substr(shutdownLine);
  EXPECT_EQ(1, Count(atShutdown, "Pivalo program exit.")) << log;
  EXPECT_EQ(0, Count(atShutdown, " ERROR ")) << log;
  // The agent was ended with its session before the service was told: the service found no exit event.
  EXPECT_EQ(1, Count(atShutdown, "qmz::PivaloService::StopUserProcess() exit event is empty!")) << log;
  EXPECT_EQ(0, m_system->CountInAgentLog("user1", kExitLine));
}

TEST_F(SystemTest, InstallAndUninstallRoundTripThroughTheProgram) {
  EXPECT_EQ("MISSING", m_system->ServiceState());
  CommandResult run = m_system->Service("--install");
  EXPECT_EQ(0, run.exitCode) << run.output;
  EXPECT_NE(std::string::npos, run.output.find("pivalosvc service installed: pivalosvc\n")) << run.output;
  std::string value;
  ASSERT_EQ(0, Winctl("reg get 'HKLM\\SYSTEM\\CurrentControlSet\\Services\\pivalosvc' ImagePath", &value));
  EXPECT_NE(std::string::npos, value.find("\"" + (m_system->Folder() / "PivaloService.exe").string() + "\"")) << value;
  EXPECT_EQ("STOPPED", m_system->ServiceState());

  // The machine's boot starts the auto-start service, and it the agent.
  ASSERT_EQ(0, Winctl("machine boot"));
  ASSERT_TRUE(m_system->WaitForGreetedAgent(1, 1, 30s)) << Logs();
  EXPECT_EQ("RUNNING", m_system->ServiceState());

  // Removing the running service stops it first: the agent quits, the service is gone.
  run = m_system->Service("--uninstall");
  EXPECT_EQ(0, run.exitCode) << run.output;
  EXPECT_NE(std::string::npos, run.output.find("pivalosvc service uninstalled: pivalosvc\n")) << run.output;
  EXPECT_EQ(std::string::npos, run.output.find("cannot stop service!")) << run.output;
  EXPECT_EQ("MISSING", m_system->ServiceState());
  EXPECT_TRUE(m_system->WaitForAgents(1, 0, 5s)) << Logs();
  EXPECT_EQ(1, m_system->CountInAgentLog("user1", kExitLine));
  run = m_system->Service("--uninstall");
  EXPECT_EQ(255, run.exitCode) << run.output;
  EXPECT_NE(std::string::npos, run.output.find("Uninstall pivalosvc service failed: pivalosvc\n")) << run.output;

  // A boot without the service starts no agent. Installed again and started on the booted machine, the
  // service brings the agent up in session 1, it shows the fan picture, and it quits at the service's stop.
  ASSERT_EQ(0, Winctl("machine shutdown"));
  ASSERT_EQ(0, Winctl("machine boot"));
  EXPECT_FALSE(agente2e::PollUntil([&] { return !m_system->Agents(1).empty(); }, 1s, 50ms));
  run = m_system->Service("--install");
  EXPECT_EQ(0, run.exitCode) << run.output;
  ASSERT_EQ(0, Winctl("sc start pivalosvc"));
  ASSERT_TRUE(m_system->WaitForGreetedAgent(1, 2, 30s)) << Logs();
  ASSERT_EQ(0, Winctl("firmware fan max"));
  EXPECT_TRUE(m_system->WaitForPicture("fan_max.png"));
  ASSERT_EQ(0, Winctl("sc stop pivalosvc"));
  EXPECT_TRUE(m_system->WaitForAgents(1, 0, 5s)) << Logs();
  EXPECT_EQ(2, m_system->CountInAgentLog("user1", kExitLine));
}

// The agent asks for UI access: installed outside a secure folder (here C:\QMZ\Pivalo), the session's shell
// cannot open it (8235), so no agent ever runs, and the service logs its launches that found no agent.
TEST_F(SystemTest, AnAgentInstalledOutsideASecureFolderIsNeverStarted) {
  m_system.reset();
  m_system = std::make_unique<InstalledSystem>("QMZ/Pivalo");
  ASSERT_FALSE(m_system->Folder().empty()) << "the installation could not be provisioned";
  ASSERT_TRUE(m_system->InstallAndBoot());
  const std::string notFound = "qmz::PivaloService::StartUserProcess() failed to find the user process, session: 1";
  const auto failedLaunches = [&] {
    return m_system->CountInServiceLog("qmz::PivaloService::OnUserLogon() failed to launch user process\n") +
           m_system->CountInServiceLog("OnStart() failed to launch user process\n");
  };
  // Each start waits 60 and then 30 one-second checks for its agent: 9 s at the machine's tenfold speed.
  bool agentSeen = false;
  EXPECT_TRUE(agente2e::PollUntil(
      [&] {
        agentSeen = agentSeen || !m_system->Agents(1).empty();
        return m_system->CountInServiceLog(notFound) >= 1 && failedLaunches() >= 1;
      },
      60s, 50ms))
      << Logs();
  EXPECT_FALSE(agentSeen);
  EXPECT_LE(1, m_system->CountInServiceLog(
                   "qmz::PivaloService::StartUserProcess() user process launched but not start running within 60 "
                   "seconds, session: 1"))
      << Logs();
  EXPECT_LE(1, m_system->CountInServiceLog("qmz::PivaloService::StartUserProcess() still not detect user process"));
  EXPECT_EQ(0, m_system->CountInServiceLog(kGreeted));
  EXPECT_EQ("", m_system->AgentLog("user1"));  // the agent never ran: it would have logged its start
  EXPECT_EQ("RUNNING", m_system->ServiceState());
}

}  // namespace
}  // namespace systeme2e
