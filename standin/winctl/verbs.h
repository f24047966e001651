// winctl's verbs: each source file of winctl registers the verbs of one area of the machine.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace winctl {

using Args = std::vector<std::string>;

// Runs a verb with the words after it; returns the process exit code.
using VerbFunction = std::function<int(const Args& args)>;

struct VerbRegistration {
  VerbRegistration(const char* name, const char* usage, VerbFunction function);
};

int Usage(const char* message);

// Runs another verb with its words, as `winctl NAME ARGS...` would.
int RunVerb(const std::string& name, const Args& args);  // prints the message and the usage of every verb; returns 2

}  // namespace winctl
