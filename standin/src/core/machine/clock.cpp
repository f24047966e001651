#include "core/machine/clock.h"

#include <string>

#include "core/machine/machine.h"

namespace winstandin::clock {

uint32_t Speed() {
  auto content = machine::ReadFile(machine::Path("clock"));
  if (!content) return 1;
  try {
    const unsigned long speed = std::stoul(*content);
    return speed >= 1 && speed <= kMaximumSpeed ? static_cast<uint32_t>(speed) : 1;
  } catch (...) {
    return 1;
  }
}

bool SetSpeed(uint32_t speed) {
  if (speed < 1 || speed > kMaximumSpeed) return false;
  return machine::WriteFileAtomic(machine::Path("clock"), std::to_string(speed) + "\n");
}

std::chrono::nanoseconds RealDuration(uint32_t milliseconds) {
  if (milliseconds == 0) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(static_cast<int64_t>(milliseconds) * 1000000 / Speed());
}

}  // namespace winstandin::clock
