#include "listener_stamps.h"

namespace qmz::benchmarks {

std::optional<std::chrono::steady_clock::time_point> ListenerStamps::Next() {
  if (!m_in.is_open()) {
    m_in.open(m_file);
    if (!m_in.is_open()) return std::nullopt;
  }
  std::string line;
  const bool whole = static_cast<bool>(std::getline(m_in, line)) && !m_in.eof();
  m_in.clear();  // the file grows: a read at its end is tried again later
  m_partial += line;
  if (!whole) return std::nullopt;
  const std::string text = std::move(m_partial);
  m_partial.clear();
  try {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(std::stoll(text)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void ListenerStamps::SkipWritten() {
  while (Next()) {
  }
}

}  // namespace qmz::benchmarks
