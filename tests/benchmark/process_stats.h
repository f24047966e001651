// What /proc tells of a running process: its resident set, its peak, and its voluntary context switches.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>

namespace qmz::benchmarks {

// VmHWM in KiB; nothing when the process is gone.
std::optional<long> PeakResidentKib(pid_t pid);
// VmRSS in KiB; nothing when the process is gone.
std::optional<long> ResidentKib(pid_t pid);

// The voluntary context switches of each thread of the process that runs now, by "name (id)"; empty
// when it is gone.
std::map<std::string, long> VoluntarySwitchesByThread(pid_t pid);
// Their sum; nothing when the process is gone.
std::optional<long> VoluntaryContextSwitches(pid_t pid);

}  // namespace qmz::benchmarks
