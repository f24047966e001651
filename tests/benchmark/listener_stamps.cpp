#include "listener_stamps.h"

#include <fcntl.h>
#include <unistd.h>

#include <exception>

namespace qmz::benchmarks {

int OpenStampFile(const char* path) { return ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600); }

bool AppendStamp(int file, std::chrono::steady_clock::time_point stamp) {
  const std::string line =
      std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(stamp.time_since_epoch()).count()) + "\n";
  return ::write(file, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

std::optional<std::string> ListenerStamps::NextLine() {
  if (!m_in.is_open()) {
    m_in.open(m_file);
    if (!m_in.is_open()) return std::nullopt;
  }
  std::string line;
  const bool whole = static_cast<bool>(std::getline(m_in, line)) && !m_in.eof();
  m_in.clear();  // the file grows: a read at its end is tried again later
  m_partial += line;
  if (!whole) return std::nullopt;
  std::string text = std::move(m_partial);
  m_partial.clear();
  return text;
}

std::optional<std::chrono::steady_clock::time_point> ListenerStamps::Next() {
  const auto line = NextLine();
  if (!line) return std::nullopt;
  try {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(std::stoll(*line)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void ListenerStamps::SkipWritten() {
  while (NextLine()) {
  }
}

}  // namespace qmz::benchmarks
