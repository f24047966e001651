// The running processes of this stand-in machine, from /proc. A process belongs to the machine whose
// directory its environment names (machine::RootOf); processes of other stand-in machines on the host
// are not this machine's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace winstandin::process_list {

struct Process {
  uint32_t pid = 0;
  uint32_t parent = 0;
  uint32_t threads = 0;
  std::string executable;  // the full path of its executable file
};

// The fields of /proc/PID/stat that the stand-in reads; nothing when there is no such process (a zombie
// is one, in state 'Z').
struct Stat {
  char state = 0;
  uint32_t parent = 0;
  unsigned long flags = 0;  // the kernel's per-process flags
  uint32_t threads = 0;
  uint64_t startTime = 0;  // in clock ticks after the host's boot
};
std::optional<Stat> StatOf(uint32_t pid);

// A process that runs (has not ended; a zombie has ended) and can be read; any machine's. A fork that has
// not yet executed a program is none.
std::optional<Process> Running(uint32_t pid);

// The running processes of this machine, in ascending id order.
std::vector<Process> OfThisMachine();

}  // namespace winstandin::process_list
