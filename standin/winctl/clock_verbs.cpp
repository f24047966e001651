// winctl clock speed N: the stand-in's Sleep and timed waits take 1/N of their time on this machine.
#include <iostream>
#include <string>

#include "core/machine/clock.h"
#include "verbs.h"

namespace {

int Clock(const winctl::Args& args) {
  if (args.size() == 1 && args[0] == "speed") {
    std::cout << winstandin::clock::Speed() << "\n";
    return 0;
  }
  if (args.size() != 2 || args[0] != "speed" || args[1].empty() || args[1].size() > 7 ||
      args[1].find_first_not_of("0123456789") != std::string::npos) {
    return winctl::Usage("bad clock command");
  }
  const unsigned long speed = std::stoul(args[1]);
  if (speed < 1 || speed > winstandin::clock::kMaximumSpeed) return winctl::Usage("bad clock speed");
  if (!winstandin::clock::SetSpeed(static_cast<uint32_t>(speed))) {
    std::cerr << "winctl: cannot write the clock\n";
    return 1;
  }
  return 0;
}

winctl::VerbRegistration g_clock("clock", "clock speed [N]", Clock);

}  // namespace
