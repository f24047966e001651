#include <gtest/gtest.h>

#include <string>

#include "Platform/session_api.h"
#include "Platform/windows_api.h"
#include "testing/scoped_machine.h"

namespace {

TEST(SessionConsoleTest, WinctlAttachesASessionOfTheTableToTheConsole) {
  winstandin::testing::ScopedMachine machine;
  const struct {
    const char* words;
    int exitCode;
    DWORD console;  // the active console session afterwards
  } steps[] = {
      {"session console 0", 0, 0},
      {"session console none", 0, 0xFFFFFFFF},
      {"session console 1", 0, 1},
      {"session console 7", 1, 1},
      {"session console 1x", 2, 1},
      {"session console -1", 2, 1},
      {"session console", 2, 1},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.words);
    std::string output;
    EXPECT_EQ(machine.Winctl(step.words, &output), step.exitCode) << output;
    EXPECT_EQ(WTSGetActiveConsoleSessionId(), step.console);
  }
  std::string list;
  ASSERT_EQ(machine.Winctl("session list", &list), 0);
  EXPECT_EQ(list.substr(0, list.find('\n')), "console 1");
}

}  // namespace
