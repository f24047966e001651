// The agent as a real process under X, with a TLS WebSocket server of the test on port 6262.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "Common/channel_message.h"
#include "Platform/session_api.h"
#include "Platform/windows_api.h"
#include "PivaloAgent/Source/osd_window.h"
#include "support/agent_process.h"
#include "support/child_process.h"
#include "support/key_pictures.h"
#include "core/sessions/sessions.h"
#include "support/osd_test_support.h"
#include "support/test_certificates.h"
#include "support/test_tls_server.h"
#include "testing/scoped_machine.h"

namespace {

using namespace std::chrono_literals;
using agente2e::AgentInstallation;
using agente2e::AgentProcess;
using qmz::testing::TestTlsServer;

constexpr uint16_t kPort = 6262;
const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
const std::string kMessageLine = "qmz::VanticUserProcess::OnWebSocketMessage()";
const std::string kIgnoredLine = "qmz::VanticUserProcess::OnWebSocketMessage() not the active session, ignore this message: ";

std::string Json(int command, const char* data) {
  return qmz::ChannelMessage(static_cast<uint8_t>(command), juce::String(data)).ToJson().toStdString();
}

std::string ExitEventName(uint32_t session) {
  return juce::String(qmz::GetUserProcessExitEventName(session).c_str()).toStdString();
}

class AgentE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { s_installation = new AgentInstallation(); }
  static void TearDownTestSuite() {
    delete s_installation;
    s_installation = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(nullptr, std::getenv("DISPLAY")) << "the agent's tests need an X display";
    osdtest::IgnoreXErrors();
    ASSERT_TRUE(m_screen.IsOpen());
    const auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay();
    ASSERT_NE(display, nullptr);
    m_bounds = qmz::OSDWindowBounds(display->userArea);
    ASSERT_FALSE(m_bounds.isEmpty());
    m_baseline = m_screen.Grab(m_bounds);

    m_certificate = qmz::testing::MakeTestCertificate();
    ASSERT_TRUE(s_installation->WriteServerCertificate(m_certificate.CertificatePem));
    m_server = std::make_unique<TestTlsServer>(m_certificate.CertificatePem, m_certificate.PrivateKeyPem);
    std::string error;
    ASSERT_TRUE(m_server->Start(kPort, &error)) << error;
  }

  void TearDown() override {
    if (HasFailure() && m_agent) std::cerr << "The agent's log:\n" << m_agent->Log() << "\n";
    m_agent.reset();
    if (m_server) m_server->Stop();
  }

  void StartAgent(const std::vector<std::string>& parameters = {}) {
    m_agent = std::make_unique<AgentProcess>(*s_installation, parameters);
    ASSERT_TRUE(m_agent->Started());
  }

  // Waits for the greeting on the session of that index; its UUID.
  std::string WaitForGreeting(size_t session, std::chrono::milliseconds timeout = 15s) const {
    std::string uuid;
    m_server->WaitUntil(
        [&](const TestTlsServer::State& state) {
          if (state.Sessions.size() <= session || state.Sessions[session].Texts.empty()) return false;
          const qmz::ChannelMessage hello = qmz::ChannelMessage::FromJson(state.Sessions[session].Texts[0]);
          if (hello.Command == 0) uuid = hello.Data.toStdString();
          return true;
        },
        timeout);
    return uuid;
  }

  // The session is greeted and the agent is ready for keys and commands: its window exists.
  void StartAgentAndWaitUntilReady() {
    StartAgent();
    ASSERT_TRUE(std::regex_match(WaitForGreeting(0), kUuid));
    ASSERT_TRUE(m_agent->WaitForLog("User session id: 1", 5s));
  }

  static juce::Image Picture(const char* file) {
    return juce::ImageFileFormat::loadFrom(juce::File(s_installation->AssetsFolder().string()).getChildFile(file));
  }

  juce::Point<int> Origin(const juce::Image& picture) const {
    return {m_bounds.getX() + (m_bounds.getWidth() - picture.getWidth()) / 2, m_bounds.getBottom() - picture.getHeight()};
  }

  bool PictureOnScreen(const juce::Image& picture) const {
    int checked = 0;
    const int mismatches = osdtest::OpaqueMismatches(picture, Origin(picture), m_screen.Grab(m_bounds), &checked);
    return checked > 0 && mismatches == 0;
  }

  bool WaitForPicture(const juce::Image& picture, std::chrono::milliseconds timeout = 1500ms) const {
    return agente2e::PollUntil([&] { return PictureOnScreen(picture); }, timeout, 10ms);
  }

  bool ScreenAsBefore() const { return m_screen.Grab(m_bounds).pixels == m_baseline.pixels; }

  bool WaitForScreenAsBefore(std::chrono::milliseconds timeout = 4000ms) const {
    return agente2e::PollUntil([&] { return ScreenAsBefore(); }, timeout, 10ms);
  }

  void SaveScreenshot(const std::string& name) const {
    EXPECT_TRUE(m_screen.SavePng(juce::File(AGENT_E2E_SCREENSHOT_DIR).getChildFile(name)));
  }

  void SendToAgent(int command, const char* data) const { m_server->SendText(0, Json(command, data)); }

  static AgentInstallation* s_installation;
  winstandin::testing::ScopedMachine m_machine;
  juce::ScopedJuceInitialiser_GUI m_juce;
  osdtest::Screen m_screen;
  juce::Rectangle<int> m_bounds;
  osdtest::ScreenArea m_baseline;
  qmz::testing::TestCertificate m_certificate;
  std::unique_ptr<TestTlsServer> m_server;
  std::unique_ptr<AgentProcess> m_agent;
};

AgentInstallation* AgentE2ETest::s_installation = nullptr;

TEST_F(AgentE2ETest, GreetsOnEveryConnectionWithANewUuidAndReconnectsAfterAServerRestart) {
  StartAgent();
  const std::string first = WaitForGreeting(0);
  ASSERT_TRUE(std::regex_match(first, kUuid)) << first;
  EXPECT_EQ(m_server->Snapshot().Sessions[0].Target, "/");

  m_server->Stop();
  // The port is free again once the agent has closed its end of the dropped connection.
  ASSERT_TRUE(m_agent->WaitForLog("qmz::VanticUserProcess::OnWebSocketConnectionLost()", 5s));
  std::string error;
  ASSERT_TRUE(agente2e::PollUntil([&] { return m_server->Start(kPort, &error); }, 5s, 50ms)) << error;
  const std::string second = WaitForGreeting(1, 20s);
  ASSERT_TRUE(std::regex_match(second, kUuid)) << second;
  EXPECT_NE(first, second);
  EXPECT_EQ(m_agent->CountInLog("qmz::VanticUserProcess::OnWebSocketConnectionMade()"), 2);
  EXPECT_TRUE(m_agent->Running());
}

TEST_F(AgentE2ETest, ShowsThePictureOfEachServiceCommandAndNothingAfterTheFade) {
  ASSERT_EQ(m_machine.Winctl("reg set \"HKCU\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\PrecisionTouchPad\\Status\" "
                             "Enabled dword 1"),
            0);
  StartAgentAndWaitUntilReady();
  const struct {
    int command;
    const char* data;
    const char* file;
  } cases[] = {
      {102, "1", "fan_max.png"},       {102, "0", "fan_normal.png"},   {101, "0", "touchpad_on.png"},
      {103, "1", "fnlock.png"},        {103, "0", "fn unlock.png"},    {105, "1", "mic off.png"},
      {105, "0", "mic.png"},           {106, "1", "camera_on.png"},    {106, "0", "camera_off.png"},
      {107, "0", "turbo.png"},         {107, "1", "game.png"},         {107, "2", "normal.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.command) + " " + c.data + ": " + c.file);
    const juce::Image picture = Picture(c.file);
    ASSERT_TRUE(picture.isValid());
    ASSERT_FALSE(PictureOnScreen(picture));
    SendToAgent(c.command, c.data);
    EXPECT_TRUE(WaitForPicture(picture));
    if (c.command == 102 && c.data[0] == '1') SaveScreenshot("agent_fan_max_shown.png");
    EXPECT_TRUE(WaitForScreenAsBefore());
  }
  SaveScreenshot("agent_after_fade.png");
  EXPECT_EQ(m_agent->CountInLog(kIgnoredLine), 0);
}

TEST_F(AgentE2ETest, ReservedCommandKeepsThePictureAndAnUnknownModeHidesIt) {
  StartAgentAndWaitUntilReady();
  const juce::Image fan = Picture("fan_max.png");
  SendToAgent(102, "1");
  ASSERT_TRUE(WaitForPicture(fan));
  const int before = m_agent->CountInLog(kMessageLine);
  SendToAgent(104, "1");
  ASSERT_TRUE(m_agent->WaitForLog(kMessageLine, 2s, before + 1));
  EXPECT_TRUE(PictureOnScreen(fan));  // still within its second on screen

  const auto hideSent = std::chrono::steady_clock::now();
  SendToAgent(107, "3");
  EXPECT_TRUE(WaitForScreenAsBefore(800ms));  // hidden at once, long before its fade would have ended
  EXPECT_LT(std::chrono::steady_clock::now() - hideSent, 900ms);
}

TEST_F(AgentE2ETest, TextsThatAreNoServiceCommandOnlyShowInTheLog) {
  StartAgentAndWaitUntilReady();
  const int before = m_agent->CountInLog(kMessageLine);
  for (const std::string& text : {Json(0, "x"), Json(1, "x"), Json(108, "1"), Json(255, ""), std::string("not json")}) {
    m_server->SendText(0, text);
  }
  ASSERT_TRUE(m_agent->WaitForLog(kMessageLine, 3s, before + 5));
  // A command sent after them shows, so they were all handled before it.
  const juce::Image camera = Picture("camera_on.png");
  SendToAgent(106, "1");
  EXPECT_TRUE(WaitForPicture(camera));
  EXPECT_EQ(m_agent->CountInLog(kIgnoredLine), 0);
  EXPECT_EQ(m_agent->CountInLog("WARNING"), 0);
}

TEST_F(AgentE2ETest, DropsCommandsWhileAnotherSessionIsTheActiveConsoleSession) {
  {
    auto table = winstandin::sessions::Load();
    table.sessions.push_back({2, L"Console2", 0});
    ASSERT_TRUE(winstandin::sessions::Save(table));
  }
  StartAgentAndWaitUntilReady();
  const juce::Image fan = Picture("fan_max.png");
  const struct {
    const char* console;
    int command;
  } cases[] = {{"2", 102}, {"none", 103}, {"0", 106}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("console ") + c.console);
    ASSERT_EQ(m_machine.Winctl(std::string("session console ") + c.console), 0);
    const int before = m_agent->CountInLog(kIgnoredLine);
    SendToAgent(c.command, "1");
    ASSERT_TRUE(m_agent->WaitForLog(kIgnoredLine + std::to_string(c.command), 3s));
    EXPECT_EQ(m_agent->CountInLog(kIgnoredLine), before + 1);
  }
  // Nothing was posted for the dropped commands: the screen is as it was, and stays so.
  EXPECT_FALSE(agente2e::PollUntil([&] { return !ScreenAsBefore(); }, 500ms));

  ASSERT_EQ(m_machine.Winctl("session console 1"), 0);
  SendToAgent(102, "1");
  EXPECT_TRUE(WaitForPicture(fan));
}

TEST_F(AgentE2ETest, NeverConnectsToAServerThatPresentsAnotherCertificate) {
  ASSERT_TRUE(s_installation->WriteServerCertificate(qmz::testing::MakeTestCertificate().CertificatePem));
  StartAgent();
  EXPECT_TRUE(m_server->WaitUntil([](const TestTlsServer::State& state) { return state.TlsFailures >= 2; }, 15s));
  EXPECT_TRUE(m_server->Snapshot().Sessions.empty());
  EXPECT_TRUE(m_agent->WaitForLog("connectToServer callback: Connect to WebSocket server failed:", 2s, 2));
  EXPECT_EQ(m_agent->CountInLog("qmz::VanticUserProcess::OnWebSocketConnectionMade()"), 0);
  EXPECT_TRUE(m_agent->Running());
}

TEST_F(AgentE2ETest, ShowsMediaAndLockPicturesForKeyReleases) {
  // Keys typed at the sign-in screen go to the secure desktop: the user signs in to the agent's session.
  ASSERT_EQ(m_machine.Winctl("session logon 1"), 0);
  StartAgentAndWaitUntilReady();
  // The hook is installed right after the window; the first media key that shows tells it is in place.
  const juce::Image play = Picture("play_pause.png");
  ASSERT_TRUE(agente2e::PollUntil(
      [&] {
        agente2e::Run({"xdotool", "key", "XF86AudioPlay"});
        return WaitForPicture(play, 500ms);
      },
      5s, 0ms));
  agente2e::KeyPictures pictures;
  for (const auto& press : agente2e::kKeyPresses) {
    SCOPED_TRACE(press.key);
    ASSERT_TRUE(WaitForScreenAsBefore());
    ASSERT_EQ(agente2e::Run({"xdotool", "key", press.key}), 0);
    const char* file = pictures.Press(press);
    EXPECT_TRUE(WaitForPicture(Picture(file))) << file;
  }
  ASSERT_TRUE(WaitForScreenAsBefore());
  // A key that is not in the table shows nothing.
  ASSERT_EQ(agente2e::Run({"xdotool", "key", "a"}), 0);
  EXPECT_FALSE(agente2e::PollUntil([&] { return !ScreenAsBefore(); }, 500ms));
}

TEST_F(AgentE2ETest, QuitsWithinASecondWhenItsExitEventIsSet) {
  StartAgentAndWaitUntilReady();
  const auto set = std::chrono::steady_clock::now();
  ASSERT_EQ(m_machine.Winctl("event set '" + ExitEventName(1) + "'"), 0);
  const std::optional<int> exitCode = m_agent->WaitForExit(1000ms);
  ASSERT_TRUE(exitCode.has_value()) << "still running a second after its exit event was set";
  EXPECT_EQ(*exitCode, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - set, 1100ms);
  EXPECT_TRUE(m_server->WaitUntil(
      [](const TestTlsServer::State& state) { return !state.Sessions.empty() && state.Sessions[0].CloseReceived; }, 2s));
  EXPECT_EQ(m_server->Snapshot().Sessions[0].CloseCode, 1000);
  EXPECT_EQ(m_agent->CountInLog("WARNING"), 1);
  EXPECT_EQ(m_agent->CountInLog("The exit event signaled, process need to close..."), 1);
  // The name went with its last holder.
  EXPECT_NE(m_machine.Winctl("event set '" + ExitEventName(1) + "'"), 0);
}

// The service may make the exit event before the agent does; the agent then waits on the service's.
TEST_F(AgentE2ETest, QuitsWhenItsExitEventThatAnotherProcessMadeIsSet) {
  const std::wstring name = qmz::GetUserProcessExitEventName(1);
  HANDLE hosted = CreateEventW(nullptr, FALSE, FALSE, name.c_str());
  ASSERT_NE(hosted, nullptr);
  StartAgentAndWaitUntilReady();
  ASSERT_EQ(m_machine.Winctl("event set '" + ExitEventName(1) + "'"), 0);
  const std::optional<int> exitCode = m_agent->WaitForExit(2000ms);
  ASSERT_TRUE(exitCode.has_value()) << "still running after its exit event was set";
  EXPECT_EQ(*exitCode, 0);
  EXPECT_EQ(m_agent->CountInLog("The exit event signaled, process need to close..."), 1);
  EXPECT_EQ(WaitForSingleObject(hosted, 0), WAIT_TIMEOUT);  // the agent took the one set
  CloseHandle(hosted);
}

// The exit event's maker ends: the agent's wait fails, which ends its worker with one line; the worker
// does not spin on the failing wait.
TEST_F(AgentE2ETest, AFailingWaitEndsTheExitEventWorkerWithOneErrorLine) {
  const std::string name = ExitEventName(1);
  qmz::testing::ChildProcess host({WINCTL_PATH, "event", "wait", name, "60000"});
  ASSERT_TRUE(host.Started());
  const std::wstring wide = qmz::GetUserProcessExitEventName(1);
  ASSERT_TRUE(agente2e::PollUntil(
      [&] {
        HANDLE opened = OpenEventW(SYNCHRONIZE, FALSE, wide.c_str());
        if (opened != nullptr) CloseHandle(opened);
        return opened != nullptr;
      },
      5s));
  StartAgentAndWaitUntilReady();
  host.Signal(SIGKILL);
  host.WaitForExit(5s);
  const std::string failed = "ERROR Main.cpp: ";
  const std::string line = "PivaloAgentApplication::ExitEventWait() wait for the exit event failed: 6";
  ASSERT_TRUE(m_agent->WaitForLog(line, 5s)) << m_agent->Log();

  const auto cpuBefore = m_agent->CpuTime();
  const auto wallBefore = std::chrono::steady_clock::now();
  // The measured second: with its worker ended, the idle agent uses next to no processor time in it.
  std::this_thread::sleep_for(1000ms);
  const auto cpu = m_agent->CpuTime() - cpuBefore;
  const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - wallBefore);
  EXPECT_LT(cpu.count() * 4, wall.count()) << cpu.count() << " ms of processor time in " << wall.count() << " ms";
  EXPECT_EQ(m_agent->CountInLog(line), 1);
  EXPECT_EQ(m_agent->CountInLog(failed), 1);
  EXPECT_TRUE(m_agent->Running());
}

TEST_F(AgentE2ETest, QuitsWithoutTheExitEventWhenTheSystemAsksIt) {
  StartAgentAndWaitUntilReady();
  m_agent->Signal(SIGINT);  // JUCE's quit on Linux
  const auto asked = std::chrono::steady_clock::now();
  const std::optional<int> exitCode = m_agent->WaitForExit(4000ms);
  ASSERT_TRUE(exitCode.has_value()) << "the worker held up the shutdown";
  EXPECT_EQ(*exitCode, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 4000ms);
  EXPECT_EQ(m_agent->CountInLog("The exit event signaled"), 0);
  EXPECT_TRUE(m_server->WaitUntil(
      [](const TestTlsServer::State& state) { return !state.Sessions.empty() && state.Sessions[0].CloseReceived; }, 2s));
  EXPECT_EQ(m_server->Snapshot().Sessions[0].CloseCode, 1000);
}

TEST_F(AgentE2ETest, EndsAtOnceWithCloseAnywhereInItsParameters) {
  for (const std::vector<std::string>& parameters : std::vector<std::vector<std::string>>{
           {"--close"}, {"--closed"}, {"x", "a--close"}}) {
    SCOPED_TRACE(parameters.back());
    StartAgent(parameters);
    const std::optional<int> exitCode = m_agent->WaitForExit(5000ms);
    ASSERT_TRUE(exitCode.has_value());
    EXPECT_EQ(*exitCode, 0);
    EXPECT_EQ(m_agent->CountInLog("Start by '--close' command. Close."), 1);
    EXPECT_EQ(m_agent->CountInLog("User session id"), 0);  // no core was made
    EXPECT_EQ(m_server->Snapshot().Accepted, 0u);
    EXPECT_NE(m_machine.Winctl("event set '" + ExitEventName(1) + "'"), 0);  // no exit event either
  }
}

TEST_F(AgentE2ETest, RefusesToRunInTheServicesSession) {
  m_agent = std::make_unique<AgentProcess>(*s_installation, std::vector<std::string>{}, 0);
  ASSERT_TRUE(m_agent->Started());
  const std::optional<int> exitCode = m_agent->WaitForExit(5000ms);
  ASSERT_TRUE(exitCode.has_value());
  EXPECT_EQ(*exitCode, 0);
  EXPECT_EQ(m_agent->CountInLog("StartRuvokExitEventThread() invalid active session id : 0"), 1);
  EXPECT_EQ(m_agent->CountInLog(
                "PivaloAgentApplication::initialise() the process exit thread not ready, program close"),
            1);
  EXPECT_EQ(m_agent->CountInLog("User session id"), 0);
  EXPECT_EQ(m_server->Snapshot().Accepted, 0u);
  EXPECT_NE(m_machine.Winctl("event set '" + ExitEventName(0) + "'"), 0);
}

TEST_F(AgentE2ETest, ASecondAgentEndsWithoutLoggingAndTheFirstRunsOn) {
  StartAgentAndWaitUntilReady();
  AgentProcess second(*s_installation, {"--close"});
  ASSERT_TRUE(second.Started());
  const std::optional<int> exitCode = second.WaitForExit(5000ms);
  ASSERT_TRUE(exitCode.has_value());
  EXPECT_EQ(*exitCode, 0);
  EXPECT_FALSE(std::filesystem::exists(second.LogFile()));
  EXPECT_TRUE(m_agent->Running());
  const juce::Image fan = Picture("fan_max.png");
  SendToAgent(102, "1");
  EXPECT_TRUE(WaitForPicture(fan));
}

}  // namespace
