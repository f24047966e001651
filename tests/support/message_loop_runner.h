// Test support: a JUCE message thread, steps that drive it from a thread of their own, and xdotool.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace keyboard_test {

using namespace std::chrono_literals;

// Makes the calling thread the JUCE message thread and runs its dispatch loop while `steps` run on a thread
// of their own. Returns when the steps have returned; the loop stops at the latest after `deadline`.
void RunWithMessageLoop(const std::function<void()>& steps, std::chrono::milliseconds deadline = 60s);

// From the steps: runs `call` on the message thread and waits for it; false when it did not run in time.
bool OnMessageThread(const std::function<void()>& call, std::chrono::milliseconds timeout = 10s);

// The thread id (GetCurrentThreadId) of the message thread of the running loop.
unsigned long MessageThreadId();

// A connection to $DISPLAY held for a test's length: it waits for a display that is still resetting after its
// last client left, and keeps the server from resetting between the test's steps.
class DisplayHold {
 public:
  explicit DisplayHold(std::chrono::milliseconds timeout = 10s);
  ~DisplayHold();
  DisplayHold(const DisplayHold&) = delete;
  DisplayHold& operator=(const DisplayHold&) = delete;

  bool IsOpen() const { return m_display != nullptr; }

 private:
  void* m_display;
};

// $DISPLAY unset for the object's life, as on a machine without a display; set again as it was after it.
class WithoutDisplay {
 public:
  WithoutDisplay();
  ~WithoutDisplay();
  WithoutDisplay(const WithoutDisplay&) = delete;
  WithoutDisplay& operator=(const WithoutDisplay&) = delete;

 private:
  std::optional<std::string> m_saved;
};

// A test on the X display: it fails at once without $DISPLAY, and holds the display for its length.
class DisplayTest : public ::testing::Test {
 protected:
  void SetUp() override;

 private:
  std::unique_ptr<DisplayHold> m_display;
};

// Runs a program (searched in PATH) with arguments; true when it exited with 0 within 10 s.
bool RunProgram(const std::vector<std::string>& command);

// Runs xdotool with the given arguments against $DISPLAY; true when it succeeded.
bool Xdotool(const std::vector<std::string>& arguments);

// xdotool sends a modifier key's release twice, the second after the first may already have been seen.
// The fence key follows a test's keys: the display delivers in order, so once the fence's release has
// been seen, so has every event before it.
constexpr const char* kFenceKeysym = "F12";
constexpr unsigned long kFenceVirtualKey = 0x7B;

// Runs xdotool with the given arguments, then presses the fence key; true when it succeeded.
bool XdotoolThenFence(const std::vector<std::string>& arguments);

// Things seen on one thread, waited for on another.
template <typename T>
class Recorder {
 public:
  void Add(const T& item) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_items.push_back(item);
    }
    m_changed.notify_all();
  }

  std::vector<T> Items() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_items;
  }

  void Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_items.clear();
  }

  // Waits until `done` holds for the items seen so far; false when the timeout passes first.
  bool WaitUntil(const std::function<bool(const std::vector<T>&)>& done, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return done(m_items); });
  }

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<T> m_items;
};

}  // namespace keyboard_test
