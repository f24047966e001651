// The service program's command line, installation and removal, run as a real process.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "service_program.h"

namespace servicee2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
namespace fs = std::filesystem;

constexpr const char* kServiceKey = "'HKLM\\SYSTEM\\CurrentControlSet\\Services\\pivalosvc'";

std::string RegistryValue(const ServiceMachine& machine, const std::string& name) {
  std::string output;
  machine.Winctl(std::string("reg get ") + kServiceKey + " " + name, &output);
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

// The line of the output that holds both texts, the second at its end; empty when there is none.
std::string LineWith(const std::string& output, const std::string& first, const std::string& last) {
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find(first) != std::string::npos && line.size() >= last.size() &&
        line.compare(line.size() - last.size(), last.size(), last) == 0) {
      return line;
    }
  }
  return {};
}

// The test's service program registered as pivalosvc, so the removal meets a service that behaves as told.
void RegisterTestService(const ServiceMachine& machine, const std::string& option) {
  const std::string path = "\"" + std::string(TEST_SERVICE_PATH) + "\" " + (machine.Machine().Root() / "notes").string() +
                           " " + option;
  ASSERT_EQ(0, machine.Winctl("sc create pivalosvc '" + path + "' auto"));
  ASSERT_EQ(0, machine.Winctl("sc start pivalosvc"));
  ASSERT_TRUE(machine.WaitForState("RUNNING", seconds(10)));
}

TEST(ServiceProgramTest, OnlyTheFirstArgumentSelectsTheMode) {
  struct Case {
    std::vector<std::string> arguments;
    const char* mode;
  } cases[] = {
      {{}, "service"},
      {{"--INSTALL"}, "service"},
      {{"/install"}, "service"},
      {{"--Console"}, "service"},
      {{"install"}, "service"},
      {{"--console", "--install"}, "console"},
      {{"--install", "--console"}, "install"},
  };
  for (const auto& c : cases) {
    std::string words;
    for (const auto& a : c.arguments) words += a + " ";
    SCOPED_TRACE(words);
    ServiceMachine machine;
    const Result result = machine.Run(c.arguments);
    EXPECT_EQ(0, result.exitCode) << result.output;
    const std::string mode = c.mode;
    EXPECT_EQ(mode == "install", machine.Installed());
    EXPECT_EQ(mode == "install" ? 1 : 0, Count(result.output, "pivalosvc service installed: pivalosvc\n"));
    EXPECT_EQ(mode == "console" ? 1 : 0, Count(result.output, "qmz::PivaloService::OnStop() Current thread: "));
    if (mode == "service") {
      // Started by hand: the dispatcher call fails at once and OnStart never runs.
      for (const char* line : {"pivalosvc started...", "qmz::PivaloService::Run() Current thread: ",
                               "qmz::PivaloService::Run() initialization completed, calling StartServiceCtrlDispatcher()",
                               "PivaloService::Run() exit!", "Pivalo program exit."}) {
        EXPECT_EQ(1, Count(result.output, line)) << line << "\n" << result.output;
      }
      EXPECT_EQ(0, Count(result.output, "OnStart()"));
      EXPECT_LT(result.output.find("PivaloService::Run() exit!"), result.output.find("Pivalo program exit."));
      EXPECT_EQ(result.output.size(), result.output.find("Pivalo program exit.") + std::string("Pivalo program exit.\n").size());
    }
    // Every mode logs, with the header, into the caller's temporary folder.
    EXPECT_EQ(1, Count(machine.CommandLog(), "  Module   : Pivalo\n"));
    EXPECT_EQ(1, Count(machine.CommandLog(), "qmz::InitEasylogging() Verbose level: 1"));
  }
}

TEST(ServiceProgramTest, InstallRegistersTheQuotedPathOnceAndLeavesAnExistingRegistration) {
  ServiceMachine machine("Program Files/Pivalo Folder", "Renamed Service.exe");
  Result result = machine.Run({"--install"});
  ASSERT_EQ(0, result.exitCode) << result.output;
  EXPECT_EQ(1, Count(result.output, "Installing service...")) << result.output;
  EXPECT_EQ(1, Count(result.output, "pivalosvc service installed: pivalosvc\n"));
  EXPECT_EQ("expand_sz \"" + (machine.Folder() / "PivaloService.exe").string() + "\"", RegistryValue(machine, "ImagePath"));
  EXPECT_EQ("dword 16", RegistryValue(machine, "Type"));
  EXPECT_EQ("dword 2", RegistryValue(machine, "Start"));
  EXPECT_EQ("dword 1", RegistryValue(machine, "ErrorControl"));
  EXPECT_EQ("sz pivalosvc", RegistryValue(machine, "DisplayName"));
  EXPECT_EQ("sz LocalSystem", RegistryValue(machine, "ObjectName"));
  EXPECT_EQ("STOPPED", machine.State());  // installed, not started

  ASSERT_EQ(0, machine.Winctl("sc config pivalosvc binpath /elsewhere/other.exe"));
  result = machine.Run({"--install"});
  EXPECT_EQ(0, result.exitCode) << result.output;
  EXPECT_EQ(1, Count(result.output, "pivalosvc service installed: pivalosvc\n"));
  EXPECT_EQ("expand_sz /elsewhere/other.exe", RegistryValue(machine, "ImagePath"));
}

// A folder under the base whose full path has exactly `length` characters (names of at most 200).
fs::path FolderOfLength(const fs::path& base, size_t length) {
  fs::path folder = base;
  while (folder.string().size() + 1 < length) {
    const size_t rest = length - folder.string().size() - 1;
    folder /= std::string(rest > 200 && rest - 200 < 2 ? 150 : std::min<size_t>(rest, 200), 'f');
  }
  return folder;
}

// The registered program is "PivaloService.exe" beside the running one: a path longer than the path
// buffers hold (MAX_PATH with the name appended, or 520 for the module's own path) installs nothing.
TEST(ServiceProgramTest, InstallFromAFolderWhosePathDoesNotFitFails) {
  ServiceMachine machine;
  const struct {
    size_t folderLength;
    bool installs;
  } cases[] = {
      {600, false},  // the module's own path is truncated
      {242, false},  // the folder, a separator and "PivaloService.exe" make 260 characters
      {241, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folderLength);
    const fs::path folder = FolderOfLength(machine.Folder().parent_path(), c.folderLength);
    ASSERT_EQ(c.folderLength, folder.string().size());
    fs::create_directories(folder);
    fs::copy_file(machine.Executable(), folder / "PivaloService.exe");
    const Result result = RunToEnd({(folder / "PivaloService.exe").string(), "--install"});
    EXPECT_EQ(c.installs, machine.Installed());
    if (c.installs) {
      EXPECT_EQ(0, result.exitCode) << result.output;
      EXPECT_EQ("expand_sz \"" + (folder / "PivaloService.exe").string() + "\"", RegistryValue(machine, "ImagePath"));
      continue;
    }
    EXPECT_EQ(255, result.exitCode) << result.output;  // -1
    EXPECT_NE("", LineWith(result.output, "ERROR Main.cpp",
                           "[default] qmz::InstallService() the path of PivaloService.exe does not fit, nothing installed"))
        << result.output;
    EXPECT_EQ(2, Count(result.output, "Install pivalosvc service failed: pivalosvc\n")) << result.output;
  }
}

TEST(ServiceProgramTest, StandardUserCannotInstallButFindsAnInstalledService) {
  ServiceMachine machine;
  Result result = machine.Run({"--install"}, "standard");
  EXPECT_EQ(255, result.exitCode) << result.output;  // -1
  EXPECT_EQ(1, Count(result.output, "qmz::InstallService() OpenSCManager() failed, error: 5\n")) << result.output;
  // The ERROR line of main, then the printed line.
  EXPECT_NE("", LineWith(result.output, "ERROR Main.cpp", "[default] Install pivalosvc service failed: pivalosvc"));
  EXPECT_EQ(2, Count(result.output, "Install pivalosvc service failed: pivalosvc\n")) << result.output;
  EXPECT_EQ(result.output.size(), result.output.rfind("\nInstall pivalosvc service failed: pivalosvc\n") +
                                      std::string("\nInstall pivalosvc service failed: pivalosvc\n").size());
  EXPECT_FALSE(machine.Installed());

  ASSERT_EQ(0, machine.Run({"--install"}, "admin").exitCode);
  result = machine.Run({"--install"}, "standard");
  EXPECT_EQ(0, result.exitCode) << result.output;
  EXPECT_EQ(1, Count(result.output, "pivalosvc service installed: pivalosvc\n"));
  EXPECT_EQ(0, Count(result.output, "ERROR"));

  result = machine.Run({"--uninstall"}, "standard");
  EXPECT_EQ(255, result.exitCode) << result.output;
  EXPECT_EQ(1, Count(result.output, "qmz::UninstallService() OpenSCManager() failed, error: 5\n")) << result.output;
  EXPECT_TRUE(machine.Installed());
}

TEST(ServiceProgramTest, UninstallOfAStoppedAndOfAMissingService) {
  ServiceMachine machine;
  ASSERT_EQ(0, machine.Run({"--install"}).exitCode);
  Result result = machine.Run({"--uninstall"});
  EXPECT_EQ(0, result.exitCode) << result.output;
  EXPECT_EQ(1, Count(result.output, "Uninstalling service..."));
  EXPECT_EQ(1, Count(result.output, "pivalosvc service uninstalled: pivalosvc\n"));
  EXPECT_EQ(0, Count(result.output, "cannot stop service!"));
  EXPECT_FALSE(machine.Installed());

  result = machine.Run({"--uninstall"});
  EXPECT_EQ(255, result.exitCode) << result.output;
  const size_t openFailed = result.output.find("qmz::UninstallService() OpenService() failed, service name = pivalosvc\n");
  const size_t mainFailed = result.output.find("Uninstall pivalosvc service failed : pivalosvc\n");
  const size_t printed = result.output.find("\nUninstall pivalosvc service failed: pivalosvc\n");
  ASSERT_NE(std::string::npos, openFailed) << result.output;
  ASSERT_NE(std::string::npos, mainFailed) << result.output;
  ASSERT_NE(std::string::npos, printed) << result.output;
  EXPECT_LT(openFailed, mainFailed);
  EXPECT_LT(mainFailed, printed);
}

TEST(ServiceProgramTest, UninstallStopsARunningServiceFirst) {
  ServiceMachine machine;
  ASSERT_EQ(0, machine.Run({"--install"}).exitCode);
  ASSERT_EQ(0, machine.Winctl("sc start pivalosvc"));
  ASSERT_TRUE(machine.WaitForState("RUNNING", seconds(10)));
  const Result result = machine.Run({"--uninstall"});
  EXPECT_EQ(0, result.exitCode) << result.output;
  EXPECT_EQ(0, Count(result.output, "cannot stop service!")) << result.output;
  EXPECT_FALSE(machine.Installed());
  ASSERT_FALSE(machine.History().empty());
  EXPECT_EQ(0u, machine.History().back().rfind("STOPPED", 0));
}

TEST(ServiceProgramTest, UninstallOfAServiceThatStaysRunningDeletesItAfterASecond) {
  ServiceMachine machine;
  RegisterTestService(machine, "--ignore-stop");
  const auto begin = std::chrono::steady_clock::now();
  const Result result = machine.Run({"--uninstall"});
  EXPECT_GE(std::chrono::steady_clock::now() - begin, milliseconds(1000));
  EXPECT_EQ(0, result.exitCode) << result.output;
  EXPECT_NE("", LineWith(result.output, " INFO ", "qmz::UninstallService() cannot stop service!")) << result.output;
  EXPECT_EQ(1, Count(result.output, "pivalosvc service uninstalled: pivalosvc\n"));
  // Still running, so only marked: it goes when it stops.
  EXPECT_EQ("dword 1", RegistryValue(machine, "DeleteFlag"));
  ASSERT_EQ(0, machine.Winctl("sc control pivalosvc 5"));
  EXPECT_FALSE(machine.Installed());
}

TEST(ServiceProgramTest, UninstallKeepsPollingAServiceThatStaysStopPending) {
  ServiceMachine machine;
  RegisterTestService(machine, "--stay");
  Program uninstall({machine.Executable().string(), "--uninstall"});
  uninstall.CloseInput();
  ASSERT_TRUE(machine.WaitForState("STOP_PENDING", seconds(10)));
  // Polled every 500 ms without end: still waiting well after the first second.
  EXPECT_FALSE(uninstall.WaitForExit(milliseconds(2500)).has_value());
  EXPECT_TRUE(machine.Installed());
  ASSERT_EQ(0, machine.Winctl("sc control pivalosvc 5"));  // the state changes: STOPPED
  const auto code = uninstall.WaitForExit(seconds(10));
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(0, *code) << uninstall.Output();
  EXPECT_EQ(0, Count(uninstall.Output(), "cannot stop service!")) << uninstall.Output();
  EXPECT_EQ(1, Count(uninstall.Output(), "pivalosvc service uninstalled: pivalosvc\n"));
  EXPECT_FALSE(machine.Installed());
}

}  // namespace
}  // namespace servicee2e
