// Every log line of the process from CapturedLog::Install on, kept in memory with its level.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "Common/logging.h"

namespace qmz::testing {

struct LogEntry {
  el::Level level;
  std::string message;
};

class CapturedLog {
 public:
  // Starts keeping the lines (once per process; later calls only clear what is kept).
  static void Install();
  static void Clear();
  static std::vector<LogEntry> Entries();
  static std::vector<std::string> Messages();
  static std::string Text();  // every message, one a line, for failure reports
  // What is kept, and nothing is kept any more.
  static std::vector<LogEntry> Take();
  static std::vector<std::string> TakeMessages();
  static std::vector<std::string> TakeErrors();  // the ERROR lines of what is kept
  static size_t Count(const std::string& text);  // messages that contain the text
  static size_t CountExact(const std::string& text);  // messages that are the text
  static size_t CountExact(el::Level level, const std::string& text);  // of that level
  // Waits until at least `count` messages contain (or, with a level, are) the text; false when the time
  // passed first.
  static bool WaitFor(const std::string& text, size_t count = 1,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  static bool WaitFor(el::Level level, const std::string& text, size_t count = 1,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The position of the first (or last) message that contains (or is) the text, or -1.
  static long IndexOf(const std::string& text);
  static long IndexOfExact(const std::string& text);
  static long LastIndexOf(const std::string& text);
};

// Keeps the lines, verbose ones included (verbose level 9), while it lives.
class ScopedLogCapture {
 public:
  ScopedLogCapture();
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

 private:
  el::base::type::VerboseLevel m_previousLevel;
};

}  // namespace qmz::testing
