// Windows command lines: the readings of the program name and the arguments as the C run-time splits them.
#include <gtest/gtest.h>

#include "core/processes/command_line.h"

namespace {

using winstandin::command_line::ProgramCandidates;
using winstandin::command_line::SplitArguments;

TEST(CommandLineTest, ProgramNameReadings) {
  struct Case {
    const wchar_t* commandLine;
    std::vector<std::pair<std::wstring, std::wstring>> readings;
  } cases[] = {
      {L"\"/opt/My Apps/explorer.exe\" \"/opt/a b/PivaloAgent.exe\"",
       {{L"/opt/My Apps/explorer.exe", L" \"/opt/a b/PivaloAgent.exe\""}}},
      {L"/opt/My Apps/explorer.exe x", {{L"/opt/My", L" Apps/explorer.exe x"},
                                        {L"/opt/My Apps/explorer.exe", L" x"},
                                        {L"/opt/My Apps/explorer.exe x", L""}}},
      {L"  /bin/true", {{L"/bin/true", L""}}},
      {L"\"/bin/true", {{L"/bin/true", L""}}},
      {L"\"\"", {{L"", L""}}},
      {L"", {}},
      {L"   ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.commandLine);
    const auto candidates = ProgramCandidates(c.commandLine);
    ASSERT_EQ(c.readings.size(), candidates.size());
    for (size_t i = 0; i < candidates.size(); ++i) {
      EXPECT_EQ(c.readings[i].first, candidates[i].path);
      EXPECT_EQ(c.readings[i].second, candidates[i].rest);
    }
  }
}

TEST(CommandLineTest, ArgumentsAsTheRunTimeSplitsThem) {
  struct Case {
    const wchar_t* text;
    std::vector<std::wstring> arguments;
  } cases[] = {
      {L"a b\tc", {L"a", L"b", L"c"}},
      {L"\"a b\" c", {L"a b", L"c"}},
      {L"\"/opt/a b/PivaloAgent.exe\"", {L"/opt/a b/PivaloAgent.exe"}},
      {L"x\"y z\"w", {L"xy zw"}},
      {L"a\\\\b", {L"a\\\\b"}},          // backslashes not before a quote are literal
      {L"a\\\\\"b c\"", {L"a\\b c"}},    // 2n backslashes and a quote: n backslashes, the quote groups
      {L"a\\\"b", {L"a\"b"}},            // 2n+1: n backslashes and a literal quote
      {L"\"a\"\"b\"", {L"a\"b"}},        // "" inside quotes: one literal quote
      {L"\"\"", {L""}},
      {L"  ", {}},
      {L"--close", {L"--close"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.arguments, SplitArguments(c.text));
  }
}

}  // namespace
