#include "process_stats.h"

#include <filesystem>
#include <fstream>
#include <string>

namespace qmz::benchmarks {

namespace {

// The number after "name:" in a /proc status file.
std::optional<long> StatusField(const std::filesystem::path& file, const std::string& name) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, name.size() + 1, name + ":") == 0) return std::stol(line.substr(name.size() + 1));
  }
  return std::nullopt;
}

}  // namespace

std::optional<long> PeakResidentKib(pid_t pid) {
  return StatusField("/proc/" + std::to_string(pid) + "/status", "VmHWM");
}

std::optional<long> VoluntaryContextSwitches(pid_t pid) {
  std::error_code error;
  long total = 0;
  bool any = false;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    const auto switches = StatusField(task.path() / "status", "voluntary_ctxt_switches");
    if (!switches) continue;  // a thread that ended meanwhile
    total += *switches;
    any = true;
  }
  if (!any) return std::nullopt;
  return total;
}

}  // namespace qmz::benchmarks
