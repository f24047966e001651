// The tests' own folders under the shared temporary folder, made by processes side by side.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "support/temp_folder.h"

namespace {

// A child process: waits for the start, makes its folder with a file of its own in it, reports the folder
// (an empty line when that failed), waits for the end and exits 0 when its file is still its own.
[[noreturn]] void RunChild(int startRead, int reportWrite, int endRead) {
  char byte = 0;
  (void)!::read(startRead, &byte, 1);  // returns at the parent's close
  int code = 1;
  {
    qmz::testing::TempFolder folder;
    const auto mine = folder.File().getChildFile("owner");
    const juce::String pid(static_cast<int>(::getpid()));
    const bool made = folder.File().isDirectory() && mine.replaceWithText(pid);
    const std::string line = (made ? folder.File().getFullPathName().toStdString() : std::string()) + "\n";
    (void)!::write(reportWrite, line.data(), line.size());
    (void)!::read(endRead, &byte, 1);
    if (made && mine.loadFileAsString() == pid) code = 0;
  }
  ::_exit(code);
}

TEST(ScopedFolderTest, ProcessesSideBySideGetFoldersOfTheirOwn) {
  constexpr int kChildren = 16;
  int start[2], report[2], end[2];
  ASSERT_EQ(0, ::pipe(start));
  ASSERT_EQ(0, ::pipe(report));
  ASSERT_EQ(0, ::pipe(end));
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(start[1]);
      ::close(report[0]);
      ::close(end[1]);
      RunChild(start[0], report[1], end[0]);
    }
    children.push_back(pid);
  }
  ::close(start[0]);
  ::close(report[1]);
  ::close(end[0]);
  ::close(start[1]);  // all children make their folders at once

  // Every child reports while all folders exist, so no two may share one.
  std::string text;
  char buffer[4096];
  ssize_t got = 0;
  while (std::count(text.begin(), text.end(), '\n') < kChildren && (got = ::read(report[0], buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<size_t>(got));
  }
  ::close(end[1]);
  ::close(report[0]);

  std::set<std::string> folders;
  std::vector<std::string> reported;
  for (size_t begin = 0, nl; (nl = text.find('\n', begin)) != std::string::npos; begin = nl + 1) {
    reported.push_back(text.substr(begin, nl - begin));
    if (!reported.back().empty()) folders.insert(reported.back());
  }
  int intact = 0;
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) ++intact;
  }
  EXPECT_EQ(static_cast<size_t>(kChildren), reported.size());
  EXPECT_EQ(reported.size(), folders.size()) << "two processes shared a folder";
  EXPECT_EQ(kChildren, intact) << "a process found its file changed or gone";
  for (const auto& folder : folders) EXPECT_FALSE(juce::File(folder).exists()) << folder;
}

}  // namespace
