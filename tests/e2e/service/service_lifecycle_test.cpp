// The service lifecycle of PivaloService.exe as a real process: under the stand-in control manager and in a
// console.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "service_program.h"

namespace servicee2e {
namespace {

using std::chrono::seconds;

std::string StatusLine(const char* state, int checkPoint) {
  return std::string(state) + " type=0x10 controls=0x85 exit=0 specific=0 checkpoint=" + std::to_string(checkPoint) +
         " waithint=0";
}

void InstallAndStart(const ServiceMachine& machine) {
  ASSERT_EQ(0, machine.Run({"--install"}).exitCode);
  ASSERT_EQ(0, machine.Winctl("sc start pivalosvc"));
  ASSERT_TRUE(machine.WaitForState("RUNNING", seconds(10))) << machine.ServiceOutput();
}

TEST(ServiceLifecycleTest, StartAndStopReportTheStatusSequence) {
  ServiceMachine machine("Program Files/Pivalo");  // the quoted image path with a blank starts too
  InstallAndStart(machine);
  EXPECT_EQ((std::vector<std::string>{StatusLine("START_PENDING", 2), StatusLine("RUNNING", 0)}), machine.History());
  ASSERT_TRUE(machine.WaitForServiceOutput("qmz::PivaloService::OnStart() Current thread: ", seconds(10)));

  ASSERT_EQ(0, machine.Winctl("sc stop pivalosvc"));
  EXPECT_EQ((std::vector<std::string>{StatusLine("START_PENDING", 2), StatusLine("RUNNING", 0),
                                      StatusLine("STOP_PENDING", 1), StatusLine("STOPPED", 0)}),
            machine.History());
  ASSERT_TRUE(machine.WaitForServiceOutput("Pivalo program exit.", seconds(10)));
  const std::string output = machine.ServiceOutput();
  // The main thread runs Run and every control; ServiceMain and OnStart run on the control manager's thread.
  const auto threadAfter = [&](const std::string& text) {
    const size_t at = output.find(text);
    return at == std::string::npos ? std::string("?") : output.substr(at + text.size(), output.find('\n', at) - at - text.size());
  };
  const std::string mainThread = threadAfter("qmz::PivaloService::Run() Current thread: ");
  EXPECT_EQ(mainThread, threadAfter("qmz::PivaloService::OnStop() Current thread: "));
  EXPECT_NE(mainThread, threadAfter("qmz::PivaloService::ServiceMain() thread: "));
  EXPECT_EQ(threadAfter("qmz::PivaloService::ServiceMain() thread: "), threadAfter("qmz::PivaloService::OnStart() Current thread: "));
  // The program's own last lines, in order.
  const std::vector<std::string> order = {"qmz::PivaloService::OnStop() Current thread: ", "PivaloService::Run() exit!",
                                          "Pivalo program exit."};
  size_t previous = 0;
  for (const auto& line : order) {
    const size_t at = output.find(line);
    ASSERT_NE(std::string::npos, at) << line << "\n" << output;
    EXPECT_LE(previous, at) << line;
    previous = at;
  }
  EXPECT_EQ(output.size(), output.rfind("Pivalo program exit.") + std::string("Pivalo program exit.\n").size());
  // The service, as LocalSystem, logs into the system account's temporary folder.
  std::ifstream systemLog(machine.Machine().Root() / "Windows" / "SystemTemp" / "Pivalo" / "Pivalo.log");
  const std::string systemLogText((std::istreambuf_iterator<char>(systemLog)), std::istreambuf_iterator<char>());
  EXPECT_EQ(1, Count(systemLogText, "pivalosvc started...")) << systemLogText;
  EXPECT_EQ(std::string::npos, machine.CommandLog().find("pivalosvc started..."));
}

TEST(ServiceLifecycleTest, ShutdownReportsStoppedDirectly) {
  ServiceMachine machine;
  InstallAndStart(machine);
  ASSERT_EQ(0, machine.Winctl("sc control pivalosvc 5"));
  EXPECT_EQ((std::vector<std::string>{StatusLine("START_PENDING", 2), StatusLine("RUNNING", 0), StatusLine("STOPPED", 0)}),
            machine.History());
  ASSERT_TRUE(machine.WaitForServiceOutput("Pivalo program exit.", seconds(10)));
  EXPECT_EQ(1, Count(machine.ServiceOutput(), "qmz::PivaloService::OnShutdown\n"));
  EXPECT_EQ(0, Count(machine.ServiceOutput(), "OnStop()"));
}

TEST(ServiceLifecycleTest, ControlManagerDeliversControlsWithoutAnActionAndRefusesUnacceptedOnes) {
  ServiceMachine machine;
  InstallAndStart(machine);
  std::vector<int> delivered = {4, 11, 17, 31, 33, 63, 65, 100, 127, 255};
  for (int code : delivered) {
    std::string output;
    EXPECT_EQ(0, machine.Winctl("sc control pivalosvc " + std::to_string(code), &output)) << code << ": " << output;
  }
  // Controls the service does not accept do not reach it.
  for (int code : {6, 7, 8, 9, 10, 12, 13, 15, 16, 32, 64}) {
    std::string output;
    EXPECT_EQ(1, machine.Winctl("sc control pivalosvc " + std::to_string(code), &output)) << code;
    EXPECT_NE(std::string::npos, output.find("error 1052")) << code << ": " << output;
  }
  EXPECT_EQ((std::vector<std::string>{StatusLine("START_PENDING", 2), StatusLine("RUNNING", 0)}), machine.History());
  EXPECT_EQ("RUNNING", machine.State());
  EXPECT_EQ(0, Count(machine.ServiceOutput(), "OnUserControlCode"));
  ASSERT_EQ(0, machine.Winctl("sc stop pivalosvc"));
}

TEST(ServiceLifecycleTest, UserControlCodes128To254ReachTheServiceAnd255DoesNot) {
  ServiceMachine machine;
  InstallAndStart(machine);
  for (int code : {128, 255, 254}) {
    std::string output;
    EXPECT_EQ(0, machine.Winctl("sc control pivalosvc " + std::to_string(code), &output)) << code << ": " << output;
  }
  // Each user code is handled and the status reported again; 255, handled between them, did nothing.
  ASSERT_TRUE(machine.WaitForServiceOutput("qmz::PivaloService::HandleUserControlCodeAsync: Session = 1\n", seconds(10), 2))
      << machine.ServiceOutput();
  EXPECT_EQ(2, Count(machine.ServiceOutput(), "qmz::PivaloService::OnUserControlCode\n"));
  // Neither starts nor stops an agent, as 130 and 131 do.
  EXPECT_EQ(0, Count(machine.ServiceOutput(), "HandleUserControlCodeAsync() "));
  EXPECT_EQ(0, Count(machine.ServiceOutput(), "stopping user process"));
  EXPECT_EQ((std::vector<std::string>{StatusLine("START_PENDING", 2), StatusLine("RUNNING", 0), StatusLine("RUNNING", 0),
                                      StatusLine("RUNNING", 0)}),
            machine.History());
  ASSERT_EQ(0, machine.Winctl("sc stop pivalosvc"));
}

TEST(ServiceLifecycleTest, StopSetsTheExitEventOfTheConsoleSessionOnly) {
  ServiceMachine machine;
  ASSERT_EQ(0, machine.Winctl("session logon 2 --user user2"));  // the WinStation "RDP-Tcp#2"
  InstallAndStart(machine);
  // The agents' exit events, made and waited for as an agent does.
  const auto waitFor = [](int session) {
    return std::make_unique<Program>(std::vector<std::string>{
        WINCTL_PATH, "event", "wait", "Global\\{5284CC0A-2A38-4F23-9FC0-7547A5B2FBF8}-" + std::to_string(session), "60000"});
  };
  const auto console = waitFor(1);
  const auto other = waitFor(2);
  ASSERT_TRUE(console->WaitForOutput("waiting", seconds(10)));
  ASSERT_TRUE(other->WaitForOutput("waiting", seconds(10)));

  ASSERT_EQ(0, machine.Winctl("sc stop pivalosvc"));
  const auto code = console->WaitForExit(seconds(10));
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(0, *code);
  EXPECT_EQ("waiting\nsignaled\n", console->Output());
  EXPECT_EQ(1, Count(machine.ServiceOutput(), "qmz::PivaloService::StopUserProcess() stopping user process, session: 1\n"));
  EXPECT_EQ(0, Count(machine.ServiceOutput(), "session: 2"));
  EXPECT_EQ(0, Count(machine.ServiceOutput(), "exit event is empty!"));
  EXPECT_TRUE(other->Running());
  machine.Winctl("session logoff 2");
}

TEST(ServiceLifecycleTest, ConsoleModeEndsOnACharacterOrTheEndOfInput) {
  for (const bool character : {true, false}) {
    SCOPED_TRACE(character ? "a character" : "the end of input");
    ServiceMachine machine;
    Program program({machine.Executable().string(), "--console"});
    ASSERT_TRUE(program.WaitForOutput("qmz::PivaloService::OnStart() Current thread: ", seconds(10))) << program.Output();
    EXPECT_TRUE(program.Running());
    if (character) {
      program.Write("x");
    } else {
      program.CloseInput();
    }
    const auto code = program.WaitForExit(seconds(10));
    ASSERT_TRUE(code.has_value()) << program.Output();
    EXPECT_EQ(0, *code);
    const std::string output = program.Output();
    EXPECT_EQ(1, Count(output, "qmz::PivaloService::OnStop() Current thread: ")) << output;
    EXPECT_EQ(1, Count(output, "WebSocket server thread exit."));
    EXPECT_EQ(0, Count(output, "pivalosvc started..."));
    EXPECT_EQ(0, Count(output, "Pivalo program exit."));
    EXPECT_FALSE(machine.Installed());
  }
}

TEST(ServiceLifecycleTest, ConsoleInputAlreadyAtItsEndStillStartsAndStops) {
  ServiceMachine machine;
  const Result result = machine.Run({"--console"});
  EXPECT_EQ(0, result.exitCode);
  EXPECT_EQ(1, Count(result.output, "qmz::PivaloService::OnStart() Current thread: ")) << result.output;
  EXPECT_EQ(1, Count(result.output, "qmz::PivaloService::OnStop() Current thread: ")) << result.output;
  EXPECT_LT(result.output.find("OnStart()"), result.output.find("OnStop()"));
}

TEST(ServiceLifecycleTest, StartupWorkerWithNoUsableConsoleSession) {
  struct Case {
    const char* console;
    std::vector<std::string> lines;  // in this order
  } cases[] = {
      {"0", {"OnStart() worker thread: active session: 0\n", "OnStart() worker thread: invalied user session id: 0\n"}},
      // No session at the console: the session query answers for the service's own session 0.
      {"none",
       {"OnStart() worker thread: active session: 4294967295\n",
        "WaitSessionToEnterActiveState() the session is disconnected, id = 4294967295\n",
        "OnStart() worker thread: the session did not become active: 4294967295\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.console);
    ServiceMachine machine;
    ASSERT_EQ(0, machine.Winctl(std::string("session console ") + c.console));
    InstallAndStart(machine);
    ASSERT_TRUE(machine.WaitForServiceOutput(c.lines.back(), seconds(10))) << machine.ServiceOutput();
    const std::string output = machine.ServiceOutput();
    size_t previous = 0;
    for (const auto& line : c.lines) {
      const size_t at = output.find(line, previous);
      EXPECT_NE(std::string::npos, at) << line << output;
      if (at != std::string::npos) previous = at;
    }
    // Every line of the worker is INFO but the warning that ends it; no query failed.
    const size_t warning = output.rfind('\n', output.find(c.lines[1])) + 1;
    EXPECT_NE(std::string::npos, output.substr(warning, output.find('\n', warning) - warning).find(" WARNING ")) << output;
    EXPECT_EQ(0, Count(output, "WTSQuerySessionInformation() failed")) << output;
    EXPECT_EQ(0, Count(output, "session_state: "));
    EXPECT_EQ(0, Count(output, "user process launched"));
    ASSERT_EQ(0, machine.Winctl("sc stop pivalosvc"));
  }
}

TEST(ServiceLifecycleTest, FailingFirmwareVersionCallIsLoggedAndTheServiceRuns) {
  ServiceMachine machine;
  ASSERT_EQ(0, machine.Winctl("wmi disable"));
  InstallAndStart(machine);
  EXPECT_TRUE(machine.WaitForServiceOutput(
      "ERROR PivaloService.cpp", seconds(10)));
  EXPECT_EQ(1, Count(machine.ServiceOutput(), "qmz::PivaloService::InitialVeltraMachine() failed to set Veltra WMI version!\n"))
      << machine.ServiceOutput();
  EXPECT_EQ((std::vector<std::string>{StatusLine("START_PENDING", 2), StatusLine("RUNNING", 0)}), machine.History());
  ASSERT_EQ(0, machine.Winctl("sc stop pivalosvc"));
  EXPECT_EQ("STOPPED", machine.State());
}

}  // namespace
}  // namespace servicee2e
