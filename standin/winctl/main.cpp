// winctl: drives the stand-in machine (registry, sessions, services, firmware, audio, events).
#include <iostream>
#include <map>

#include "verbs.h"

namespace winctl {

namespace {

struct Verb {
  std::string usage;
  VerbFunction function;
};

std::map<std::string, Verb>& Verbs() {
  static std::map<std::string, Verb> verbs;
  return verbs;
}

}  // namespace

VerbRegistration::VerbRegistration(const char* name, const char* usage, VerbFunction function) {
  Verbs()[name] = Verb{usage, std::move(function)};
}

int Usage(const char* message) {
  if (message != nullptr && *message != '\0') std::cerr << "winctl: " << message << "\n";
  std::cerr << "usage:\n";
  for (const auto& [name, verb] : Verbs()) std::cerr << "  winctl " << verb.usage << "\n";
  return 2;
}

int RunVerb(const std::string& name, const Args& args) {
  auto it = Verbs().find(name);
  return it == Verbs().end() ? Usage(("unknown verb: " + name).c_str()) : it->second.function(args);
}

}  // namespace winctl

int main(int argc, char** argv) {
  if (argc < 2) return winctl::Usage("no verb given");
  auto it = winctl::Verbs().find(argv[1]);
  if (it == winctl::Verbs().end()) return winctl::Usage(("unknown verb: " + std::string(argv[1])).c_str());
  winctl::Args args(argv + 2, argv + argc);
  return it->second.function(args);
}
