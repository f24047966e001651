// The stamps of the points where a push begins: service_host writes one line per listener operation (the
// time at which the firmware watcher called the service), bare_tls_server one per push (the time at which
// it began to push), each the steady-clock time in nanoseconds. Steady-clock times are the same clock in
// every process of the machine.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace qmz::benchmarks {

// Opens the file for the stamps, emptied; -1 when it cannot.
int OpenStampFile(const char* path);

// Appends the stamp as one write of a whole line to a file opened for appending, so that lines of two
// threads do not mix; false when it was not written.
bool AppendStamp(int file, std::chrono::steady_clock::time_point stamp);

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
