// Windows command lines: the program that CreateProcessAsUserW takes from a command line, and the
// arguments that a program's C run-time reads from it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace winstandin::command_line {

// One reading of the program name: the path and the rest of the command line after it.
struct ProgramCandidate {
  std::wstring path;
  std::wstring rest;
};

// The readings of the program name, in the order Windows tries them: a quoted name is the text up to
// the next double quote; an unquoted one ends at a blank, and a name with blanks in it is tried at each
// blank in turn ("C:\Program Files\A B.exe" is first "C:\Program").
std::vector<ProgramCandidate> ProgramCandidates(std::wstring_view commandLine);

// The arguments as the C run-time splits them: blanks separate, double quotes group, 2n backslashes
// before a quote give n backslashes and the quote groups, 2n+1 give n backslashes and a literal quote,
// and "" inside a quoted part gives one literal quote.
std::vector<std::wstring> SplitArguments(std::wstring_view text);

}  // namespace winstandin::command_line
