// The firmware version call of a program whose folder holds the MOF install script, or not.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "testing/scoped_machine.h"

namespace {

namespace fs = std::filesystem;

// How the case fills the path instmof.bat: with nothing, a copy of the installed script, a shell
// script that only touches a marker file, or a directory of that name.
enum class Script { None, Installer, Marker, Folder };

struct MofCase {
  const char* name;
  const char* folder;        // the probe's folder, below the machine's temporary folder
  bool classInstalled;       // WMI2Wireless registered before the call
  Script script;             // what lies beside the probe as "instmof.bat"
  // Whether SetXX should succeed: the probe exits with 0, prints result=1, and a firmware call
  // with the version input is recorded.
  bool result;
  // The log's ERROR messages in order; they are compared whole, so an extra or missing error fails
  // the case.
  std::vector<std::string> errors;
  bool traced;               // the install trace names the script
  bool installedAfter;
};

void PrintTo(const MofCase& c, std::ostream* os) { *os << c.name; }

struct LogLine {
  std::string level;
  std::string message;
};

// The lines of a log in the programs' format "DATE TIME LEVEL FILE: LINE [LOGGER] MESSAGE".
std::vector<LogLine> ReadLog(const fs::path& file) {
  std::ifstream in(file);
  std::vector<LogLine> lines;
  // Group 1 is the level, group 2 takes an optional digit suffix such as VERBOSE-9, and group 3 is
  // the message; lines that do not match are skipped.
  std::regex format(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} ([A-Z]+)(-\d)? \S+: \d+ \[\w+\] (.*)$)");
  std::string line;
  while (std::getline(in, line)) {
    std::smatch match;
    if (std::regex_match(line, match, format)) lines.push_back({match[1], match[3]});
  }
  return lines;
}

class FirmwareMofTest : public ::testing::TestWithParam<MofCase> {
 protected:
  // Runs the probe from `folder` with the installation folder (winctl) on the PATH; returns its exit code.
  int RunProbe(const fs::path& probe, const fs::path& log, std::string* output) {
    // The install folder goes first so its winctl is found before any other; an unset PATH leaves
    // only that folder and a trailing colon.
    std::string path = std::string(PIVALO_INSTALL_DIR) + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
    // Single quotes keep paths with spaces, such as Program Files, as one word; stderr is dropped,
    // so output holds only standard output.
    std::string command = "PATH='" + path + "' '" + probe.string() + "' '" + log.string() + "' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    char buffer[256];
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) *output += buffer;
    int status = ::pclose(pipe);
    // A probe ended by a signal gives -1, which no case expects.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  winstandin::testing::ScopedMachine machine;
};

TEST_P(FirmwareMofTest, WritesTheLinesOfItsCase) {
  const MofCase& c = GetParam();
  fs::path folder = machine.Root() / "install" / c.folder;
  fs::create_directories(folder);
  fs::path probe = folder / "firmware_probe";
  fs::copy_file(FIRMWARE_PROBE_PATH, probe);
  fs::path script = folder / "instmof.bat";
  fs::path marker = machine.Root() / "script-ran";
  switch (c.script) {
    case Script::None:
      break;
    case Script::Installer:
      fs::copy_file(fs::path(PIVALO_INSTALL_DIR) / "instmof.bat", script);
      break;
    case Script::Marker: {
      // The script only leaves a file behind, so the class stays missing and the marker alone
      // shows that the script ran.
      std::ofstream(script) << "#!/bin/sh\ntouch '" << marker.string() << "'\n";
      fs::permissions(script, fs::perms::owner_all);
      break;
    }
    case Script::Folder:
      fs::create_directories(script);
      break;
  }
  // Registers the class before the probe runs, so the call needs no install script.
  if (c.classInstalled) ASSERT_EQ(0, machine.Winctl("firmware mof install"));

  fs::path log = machine.Root() / "probe.log";
  std::string output;
  auto started = std::chrono::steady_clock::now();
  int exitCode = RunProbe(probe, log, &output);
  auto took = std::chrono::steady_clock::now() - started;

  EXPECT_EQ(c.result ? 0 : 1, exitCode) << output;
  // The log goes to standard output too; the probe's own line comes last.
  std::string last = std::string("result=") + (c.result ? "1" : "0") + " output=0\n";
  EXPECT_TRUE(output.size() >= last.size() && output.compare(output.size() - last.size(), last.size(), last) == 0)
      << output;
  std::vector<std::string> errors;
  bool traced = false;
  for (const auto& line : ReadLog(log)) {
    if (line.level == "ERROR") errors.push_back(line.message);
    if (line.level == "VERBOSE" && line.message == "InstallMOFToSystem() Install MOF script: " + script.string()) {
      traced = true;
    }
  }
  EXPECT_EQ(c.errors, errors);
  EXPECT_EQ(c.traced, traced);
  if (c.traced) {
    // A traced install must be followed by a wait of at least 500 ms before the retry, measured
    // around the whole probe run.
    EXPECT_GE(took, std::chrono::milliseconds(500)) << "no wait before the retry";
  }
  std::string status;
  machine.Winctl("firmware mof status", &status);
  EXPECT_EQ(c.installedAfter ? "installed\n" : "not installed\n", status);
  std::string calls;
  machine.Winctl("firmware calls", &calls);
  // The recorded calls must hold the version call's input exactly when SetXX succeeded.
  EXPECT_EQ(c.result, calls.find("uiInput=bstr:66085 cimtype=19") != std::string::npos) << calls;
  // For a marker script, the file exists only if the install ran, which catches a script started
  // while the class was already present.
  if (c.script == Script::Marker) EXPECT_EQ(c.traced, fs::exists(marker)) << "the script ran without need";
}

// The three errors of an install and retry that fail, in log order, shared by the cases whose
// script is absent or is a directory.
const std::vector<std::string> kMissing = {"InstallMOFToSystem() the MOF install script not found!",
                                           "Failed to get WMI service object",
                                           "Failed to get WMI service and class object"};

INSTANTIATE_TEST_SUITE_P(
    Table, FirmwareMofTest,
    ::testing::Values(
        MofCase{"ClassPresentStartsNoScript", "present", true, Script::Marker, true, {}, false, true},
        MofCase{"ScriptMissing", "plain", false, Script::None, false, kMissing, true, false},
        MofCase{"FolderNamedLikeTheScript", "folder", false, Script::Folder, false, kMissing, true, false},
        MofCase{"ScriptInstallsTheClass", "Program Files/Pivalo Service", false, Script::Installer, true, {}, true,
                true},
        MofCase{"ScriptRunsButTheClassStaysMissing", "marker", false, Script::Marker, false,
                {"Failed to get WMI service object", "Failed to get WMI service and class object"}, true, false}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
