#include "support/log_capture.h"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace qmz::testing {

namespace {

std::mutex g_mutex;
std::condition_variable g_changed;
std::vector<LogEntry> g_entries;

class CaptureCallback : public el::LogDispatchCallback {
 protected:
  void handle(const el::LogDispatchData* data) noexcept override {
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_entries.push_back({data->logMessage()->level(), data->logMessage()->message()});
    }
    g_changed.notify_all();
  }
};

bool Contains(const LogEntry& entry, const std::string& text) {
  return entry.message.find(text) != std::string::npos;
}

template <typename Match>
size_t CountLocked(Match match) {
  size_t count = 0;
  for (const auto& entry : g_entries) count += match(entry) ? 1 : 0;
  return count;
}

template <typename Match>
long IndexLocked(Match match) {
  for (size_t i = 0; i < g_entries.size(); ++i) {
    if (match(g_entries[i])) return static_cast<long>(i);
  }
  return -1;
}

std::vector<std::string> MessagesOf(const std::vector<LogEntry>& entries) {
  std::vector<std::string> messages;
  for (const auto& entry : entries) messages.push_back(entry.message);
  return messages;
}

}  // namespace

void CapturedLog::Install() {
  if (el::Helpers::logDispatchCallback<CaptureCallback>("CapturedLog") == nullptr) {
    el::Helpers::installLogDispatchCallback<CaptureCallback>("CapturedLog");
  }
  Clear();
}

void CapturedLog::Clear() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_entries.clear();
}

std::vector<LogEntry> CapturedLog::Entries() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_entries;
}

std::vector<std::string> CapturedLog::Messages() { return MessagesOf(Entries()); }

std::string CapturedLog::Text() {
  std::string text;
  for (const auto& message : Messages()) text += message + "\n";
  return text;
}

std::vector<LogEntry> CapturedLog::Take() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return std::exchange(g_entries, {});
}

std::vector<std::string> CapturedLog::TakeMessages() { return MessagesOf(Take()); }

std::vector<std::string> CapturedLog::TakeErrors() {
  std::vector<std::string> errors;
  for (const auto& entry : Take()) {
    if (entry.level == el::Level::Error) errors.push_back(entry.message);
  }
  return errors;
}

size_t CapturedLog::Count(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return CountLocked([&](const LogEntry& entry) { return Contains(entry, text); });
}

size_t CapturedLog::CountExact(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return CountLocked([&](const LogEntry& entry) { return entry.message == text; });
}

size_t CapturedLog::CountExact(el::Level level, const std::string& text) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return CountLocked([&](const LogEntry& entry) { return entry.level == level && entry.message == text; });
}

bool CapturedLog::WaitFor(const std::string& text, size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(g_mutex);
  return g_changed.wait_for(lock, timeout, [&] {
    return CountLocked([&](const LogEntry& entry) { return Contains(entry, text); }) >= count;
  });
}

bool CapturedLog::WaitFor(el::Level level, const std::string& text, size_t count,
                          std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(g_mutex);
  return g_changed.wait_for(lock, timeout, [&] {
    return CountLocked([&](const LogEntry& entry) { return entry.level == level && entry.message == text; }) >=
           count;
  });
}

long CapturedLog::IndexOf(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return IndexLocked([&](const LogEntry& entry) { return Contains(entry, text); });
}

long CapturedLog::IndexOfExact(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return IndexLocked([&](const LogEntry& entry) { return entry.message == text; });
}

long CapturedLog::LastIndexOf(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (size_t i = g_entries.size(); i > 0; --i) {
    if (Contains(g_entries[i - 1], text)) return static_cast<long>(i - 1);
  }
  return -1;
}

ScopedLogCapture::ScopedLogCapture() : m_previousLevel(el::Loggers::verboseLevel()) {
  el::Loggers::setVerboseLevel(9);
  CapturedLog::Install();
}

ScopedLogCapture::~ScopedLogCapture() {
  el::Loggers::setVerboseLevel(m_previousLevel);
  CapturedLog::Clear();
}

}  // namespace qmz::testing
