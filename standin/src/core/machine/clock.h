// The machine's clock speed: at speed N the stand-in's Sleep and timed waits take 1/N of their time, so
// that a test runs minute-long waits of the product in a second. Speed 1 (the default) is real time.
#pragma once

#include <chrono>
#include <cstdint>

namespace winstandin::clock {

constexpr uint32_t kMaximumSpeed = 1000000;

uint32_t Speed();
bool SetSpeed(uint32_t speed);  // 1 to kMaximumSpeed

// The real time that a wait of the given milliseconds of machine time takes.
std::chrono::nanoseconds RealDuration(uint32_t milliseconds);

}  // namespace winstandin::clock
