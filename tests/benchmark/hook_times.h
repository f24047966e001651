// The calls of a process's low-level keyboard hooks as the stand-in writes them to the file named by the
// process's $WINSTANDIN_HOOK_TIMES: one line per call, the steady-clock nanoseconds at which the key was
// sent, the procedure entered and returned, the virtual-key code and the flags.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace qmz::benchmarks {

struct HookCall {
  std::chrono::nanoseconds sent, entered, returned;
  uint32_t virtualKey = 0;
  uint32_t flags = 0;

  bool IsRelease() const { return (flags & 0x80) != 0; }  // LLKHF_UP
  // The time the key spent in the procedure, in milliseconds.
  double InProcedureMs() const { return std::chrono::duration<double, std::milli>(returned - entered).count(); }
  // The time from the key's reading by the stand-in's keyboard watch to the procedure's call on the
  // installing thread, in milliseconds.
  double WaitedMs() const { return std::chrono::duration<double, std::milli>(entered - sent).count(); }
};

// The whole lines of the file, in order; empty when it cannot be read.
std::vector<HookCall> ReadHookCalls(const std::filesystem::path& file);

// The calls at which the agent first shows each key picture: the first release of each media key and the
// first two of each lock key (one picture for each of its states).
std::vector<HookCall> FirstShows(const std::vector<HookCall>& calls);

}  // namespace qmz::benchmarks
