/*
 * Parses Windows command lines in two steps. ProgramCandidates lists the possible program names
 * with the text after each, and SplitArguments turns that remaining text into arguments, using the
 * run-time's quote and backslash rules.
 */
#include "core/processes/command_line.h"

namespace winstandin::command_line {

namespace {

// Only space and tab separate; other whitespace is part of a word.
bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

}  // namespace

std::vector<ProgramCandidate> ProgramCandidates(std::wstring_view commandLine) {
  size_t start = 0;
  while (start < commandLine.size() && IsBlank(commandLine[start])) ++start;
  std::wstring_view text = commandLine.substr(start);
  if (text.empty()) return {};
  if (text[0] == L'"') {
    const size_t close = text.find(L'"', 1);
    // An unclosed quote makes all the remaining text the path, with no arguments.
    if (close == std::wstring_view::npos) return {{std::wstring(text.substr(1)), std::wstring()}};
    return {{std::wstring(text.substr(1, close - 1)), std::wstring(text.substr(close + 1))}};
  }
  std::vector<ProgramCandidate> candidates;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || IsBlank(text[i])) {
      // A run of blanks yields one candidate: for "a  b", i = 1 gives "a", i = 2 is skipped
      // because text[1] is blank, and the end gives "a  b".
      if (i > 0 && !IsBlank(text[i - 1])) {
        candidates.push_back({std::wstring(text.substr(0, i)), std::wstring(text.substr(i))});
      }
    }
  }
  return candidates;
}

std::vector<std::wstring> SplitArguments(std::wstring_view text) {
  std::vector<std::wstring> arguments;
  size_t i = 0;
  for (;;) {
    while (i < text.size() && IsBlank(text[i])) ++i;
    if (i >= text.size()) break;
    std::wstring argument;
    bool quoted = false;
    while (i < text.size() && (quoted || !IsBlank(text[i]))) {
      size_t backslashes = 0;
      while (i < text.size() && text[i] == L'\\') {
        ++backslashes;
        ++i;
      }
      if (i < text.size() && text[i] == L'"') {
        // For example, \\\" has three backslashes: one backslash is kept and the odd one turns the
        // quote literal.
        argument.append(backslashes / 2, L'\\');
        if (backslashes % 2 == 1) {
          argument += L'"';
          ++i;
        } else if (quoted && i + 1 < text.size() && text[i + 1] == L'"') {
          argument += L'"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        argument.append(backslashes, L'\\');
        // A blank outside quotes is left for the outer loop to end the argument; trailing
        // backslashes before it are kept as they are.
        if (i < text.size() && (quoted || !IsBlank(text[i]))) argument += text[i++];
      }
    }
    arguments.push_back(std::move(argument));
  }
  return arguments;
}

}  // namespace winstandin::command_line
