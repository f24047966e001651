// What /proc tells of a running process: its peak resident set and its voluntary context switches.
#pragma once

#include <sys/types.h>

#include <optional>

namespace qmz::benchmarks {

// VmHWM in KiB; nothing when the process is gone.
std::optional<long> PeakResidentKib(pid_t pid);

// The voluntary context switches of all the process's threads that run now; nothing when it is gone.
std::optional<long> VoluntaryContextSwitches(pid_t pid);

}  // namespace qmz::benchmarks
