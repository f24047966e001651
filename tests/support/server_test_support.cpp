#include "support/server_test_support.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "Common/logging.h"
#include "PivaloService/Source/key_pass_phrase.h"

namespace qmz::testing {

namespace {

std::mutex g_mutex;
std::condition_variable g_changed;
std::vector<std::string> g_messages;

class CaptureCallback : public el::LogDispatchCallback {
 protected:
  void handle(const el::LogDispatchData* data) noexcept override {
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_messages.push_back(data->logMessage()->message());
    }
    g_changed.notify_all();
  }
};

size_t CountLocked(const std::string& text) {
  size_t count = 0;
  for (const auto& message : g_messages) if (message.find(text) != std::string::npos) ++count;
  return count;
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
  g_messages.clear();
}

std::vector<std::string> CapturedLog::Messages() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_messages;
}

std::string CapturedLog::Text() {
  std::string text;
  for (const auto& message : Messages()) text += message + "\n";
  return text;
}

size_t CapturedLog::Count(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return CountLocked(text);
}

size_t CapturedLog::CountExact(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_mutex);
  size_t count = 0;
  for (const auto& message : g_messages) {
    if (message == text) ++count;
  }
  return count;
}

bool CapturedLog::WaitFor(const std::string& text, size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(g_mutex);
  return g_changed.wait_for(lock, timeout, [&] { return CountLocked(text) >= count; });
}

long CapturedLog::IndexOf(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (size_t i = 0; i < g_messages.size(); ++i) {
    if (g_messages[i].find(text) != std::string::npos) return static_cast<long>(i);
  }
  return -1;
}

long CapturedLog::LastIndexOf(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (size_t i = g_messages.size(); i > 0; --i) {
    if (g_messages[i - 1].find(text) != std::string::npos) return static_cast<long>(i - 1);
  }
  return -1;
}

std::filesystem::path ExecutableFolder() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

bool ProvisionTls(const std::filesystem::path& folder) {
  const std::string command = std::string("WINCTL='") + WINCTL_PATH + "' '" + PROVISION_TLS_SCRIPT + "' '" +
                              folder.string() + "' > /dev/null";
  return std::system(command.c_str()) == 0;
}

std::string ProvisionedPassPhrase() {
  std::string passPhrase;
  qmz::GetKeyPassPhrase(&passPhrase);
  return passPhrase;
}

}  // namespace qmz::testing
