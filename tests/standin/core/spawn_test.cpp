// The stand-in's detached process start: what the started process inherits and what it does not.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <filesystem>

#include "core/processes/spawn.h"
#include "support/process_test_support.h"
#include "testing/scoped_machine.h"

namespace {

namespace fs = std::filesystem;
using processtest::Lines;
using processtest::WaitForFile;

class SpawnTest : public ::testing::Test {
 protected:
  // A shell script run by the started process; its output lands in `name`, renamed into place when whole.
  winstandin::spawn::Request Script(const std::string& script, const std::string& name) {
    winstandin::spawn::Request request;
    const std::string out = (m_machine.Root() / name).string();
    request.argv = {"/bin/sh", "-c", "{ " + script + "; } > '" + out + ".part' 2>&1; mv '" + out + ".part' '" + out + "'"};
    request.environment = {"PATH=/usr/bin:/bin", "ONLY=this"};
    return request;
  }
  winstandin::testing::ScopedMachine m_machine;
};

TEST_F(SpawnTest, StartedProcessIsDetachedWithExactlyWhatItWasGiven) {
  // A descriptor and a blocked signal of the caller that a plain fork and exec would pass on.
  const int leaked = ::open("/dev/null", O_RDONLY);  // not close-on-exec
  ASSERT_GE(leaked, 3);
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  ASSERT_EQ(0, pthread_sigmask(SIG_BLOCK, &blocked, &previous));
  const fs::path folder = m_machine.Root() / "work folder";
  fs::create_directories(folder);

  auto request = Script("ls /proc/self/fd; echo ppid=$PPID; pwd; env; grep SigBlk /proc/self/status", "report");
  request.workingFolder = folder.string();
  const auto started = winstandin::spawn::Start(request);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(leaked);
  ASSERT_GT(started.pid, 0);
  ASSERT_GE(started.pidfd, 3);

  const auto lines = Lines(WaitForFile(m_machine.Root() / "report"));
  const auto ppid = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("ppid=", 0) == 0; });
  ASSERT_NE(lines.end(), ppid);
  // 0-2, and the folder that ls itself opens to list them.
  EXPECT_EQ((std::vector<std::string>{"0", "1", "2", "3"}), std::vector<std::string>(lines.begin(), ppid));
  EXPECT_NE("ppid=" + std::to_string(::getpid()), *ppid);
  ASSERT_LT(ppid + 1, lines.end());
  EXPECT_EQ(folder.string(), *(ppid + 1));
  std::vector<std::string> environment;
  for (auto line = ppid + 2; line < lines.end() && line->rfind("SigBlk", 0) != 0; ++line) environment.push_back(*line);
  EXPECT_NE(environment.end(), std::find(environment.begin(), environment.end(), "ONLY=this"));
  for (const auto& entry : environment) EXPECT_TRUE(entry.rfind("HOME=", 0) != 0) << entry;
  EXPECT_EQ("SigBlk:\t0000000000000000", lines.back());

  // Not the caller's child: nothing to reap, no zombie left behind. The pidfd sees the process end.
  pollfd ended{started.pidfd, POLLIN, 0};
  EXPECT_EQ(1, ::poll(&ended, 1, 10000));
  EXPECT_EQ(-1, ::waitpid(started.pid, nullptr, WNOHANG));
  EXPECT_EQ(ECHILD, errno);
  ::close(started.pidfd);
}

TEST_F(SpawnTest, OutputFileTakesStandardOutputAndError) {
  auto request = Script("true", "unused");
  const fs::path output = m_machine.Root() / "output.log";
  request.argv = {"/bin/sh", "-c", "echo out; echo err >&2"};
  request.outputFile = output.string();
  const auto started = winstandin::spawn::Start(request);
  ASSERT_GT(started.pid, 0);
  pollfd ended{started.pidfd, POLLIN, 0};
  ASSERT_EQ(1, ::poll(&ended, 1, 10000));
  ::close(started.pidfd);
  EXPECT_EQ("out\nerr\n", processtest::ReadText(output));
}

TEST_F(SpawnTest, AProgramThatCannotRunIsReportedWithItsError) {
  const fs::path notExecutable = m_machine.Root() / "plain.txt";
  std::ofstream(notExecutable) << "text";
  struct Case {
    const char* name;
    std::string program;
    std::string workingFolder;
    int error;
  } cases[] = {
      {"missing program", (m_machine.Root() / "missing.exe").string(), "", ENOENT},
      {"not executable", notExecutable.string(), "", EACCES},
      {"missing working folder", "/bin/true", (m_machine.Root() / "no folder").string(), ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    winstandin::spawn::Request request;
    request.argv = {c.program};
    request.workingFolder = c.workingFolder;
    errno = 0;
    const auto started = winstandin::spawn::Start(request);
    EXPECT_EQ(0, started.pid);
    EXPECT_EQ(-1, started.pidfd);
    EXPECT_EQ(c.error, errno);
  }
}

TEST_F(SpawnTest, PrivateVarTmpIsTheGivenFolder) {
  const fs::path folder = m_machine.Root() / "private-var-tmp";
  fs::create_directories(folder);
  auto request = Script("touch /var/tmp/marker-$$; echo $$", "pid");
  request.privateVarTmp = folder.string();
  const auto started = winstandin::spawn::Start(request);
  ASSERT_GT(started.pid, 0);
  ::close(started.pidfd);
  const std::string pid = Lines(WaitForFile(m_machine.Root() / "pid")).at(0);
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
  EXPECT_TRUE(fs::exists(folder / ("marker-" + pid)));
  EXPECT_FALSE(fs::exists("/var/tmp/marker-" + pid));
}

}  // namespace
