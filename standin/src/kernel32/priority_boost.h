// Windows' priority boosts on a thread's wake-up, as Linux's scheduler offers them.
#pragma once

#include <chrono>

namespace winstandin::kernel32 {

// The time slice that every thread of a stand-in process asks for (see priority_boost.cpp).
constexpr std::chrono::nanoseconds kBoostedSlice = std::chrono::microseconds(100);

// The calling thread asks the scheduler for the time slice (zero: the scheduler's default), its policy and
// nice value kept; the threads and child processes it starts later inherit it. False when the scheduler
// refuses. Only system calls: safe in the child of a fork.
bool RequestTimeSlice(std::chrono::nanoseconds slice);

// The calling thread's time slice as the scheduler reports it; zero when it reports none.
std::chrono::nanoseconds TimeSlice();

}  // namespace winstandin::kernel32
