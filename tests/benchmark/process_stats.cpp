#include "process_stats.h"

#include <filesystem>
#include <fstream>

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

std::filesystem::path ProcessFolder(pid_t pid) { return "/proc/" + std::to_string(pid); }

}  // namespace

std::optional<long> PeakResidentKib(pid_t pid) { return StatusField(ProcessFolder(pid) / "status", "VmHWM"); }

std::optional<long> ResidentKib(pid_t pid) { return StatusField(ProcessFolder(pid) / "status", "VmRSS"); }

std::map<std::string, long> VoluntarySwitchesByThread(pid_t pid) {
  std::map<std::string, long> threads;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(ProcessFolder(pid) / "task", error)) {
    const auto switches = StatusField(task.path() / "status", "voluntary_ctxt_switches");
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (!switches) continue;  // a thread that ended meanwhile
    threads[name + " (" + task.path().filename().string() + ")"] = *switches;
  }
  return threads;
}

std::optional<long> VoluntaryContextSwitches(pid_t pid) {
  const auto threads = VoluntarySwitchesByThread(pid);
  if (threads.empty()) return std::nullopt;
  long total = 0;
  for (const auto& [thread, switches] : threads) total += switches;
  return total;
}

}  // namespace qmz::benchmarks
