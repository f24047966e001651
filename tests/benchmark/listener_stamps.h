// The stamps that service_host writes: one line per listener operation, the steady-clock time in
// nanoseconds at which the firmware watcher called the service. Steady-clock times are the same clock in
// every process of the machine.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace qmz::benchmarks {

class ListenerStamps {
 public:
  explicit ListenerStamps(std::filesystem::path file) : m_file(std::move(file)) {}

  // The next stamp not yet taken; none when no whole line follows or it holds no number.
  std::optional<std::chrono::steady_clock::time_point> Next();
  // Takes every stamp written so far.
  void SkipWritten();

 private:
  std::optional<std::string> NextLine();

  std::filesystem::path m_file;
  std::ifstream m_in;
  std::string m_partial;
};

}  // namespace qmz::benchmarks
