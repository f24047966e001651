// Shared by the firmware interface tests: log capture, recording listeners, COM on the test thread with
// a check that every stand-in COM object is gone at the end, and report builders.
#pragma once

#include <easylogging++.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "PivaloService/Source/veltra_wmi_event.h"
#include "Platform/wmi_api.h"
#include "support/log_capture.h"
#include "testing/firmware.h"
#include "testing/scoped_machine.h"

namespace wmitest {

using qmz::testing::CapturedLog;
using qmz::testing::ScopedLogCapture;

// The calls that listeners made, in one order, as text such as "A:Fan(1)", "B:Mode(2)", "A:Mic".
class CallLog {
 public:
  void Record(const std::string& call) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back(call);
    m_changed.notify_all();
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
  }
  // Waits until at least `count` calls were recorded or the time-out passes; returns the calls.
  std::vector<std::string> WaitFor(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait_for(lock, timeout, [&] { return m_calls.size() >= count; });
    return m_calls;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::string> m_calls;
};

class RecordingListener : public qmz::IVeltraWMIEventListener {
 public:
  RecordingListener(std::string name, CallLog* log) : m_name(std::move(name)), m_log(log) {}

  void OnFanStatusChanged(bool fanMax) override { Record("Fan(" + std::to_string(fanMax) + ")"); }
  void OnTouchpadLocked(bool locked) override { Record("Touchpad(" + std::to_string(locked) + ")"); }
  void OnFnLockChanged(bool on) override { Record("FnLock(" + std::to_string(on) + ")"); }
  void OnMicrophoneKeyPressed() override { Record("Mic"); }
  void OnUsageModeChanged(qmz::UsageMode mode) override {
    Record("Mode(" + std::to_string(static_cast<int>(mode)) + ")");
  }
  void OnCameraStatusChanged(bool on) override { Record("Camera(" + std::to_string(on) + ")"); }

 protected:
  virtual void Record(const std::string& call) { m_log->Record(m_name + ":" + call); }

  std::string m_name;
  CallLog* m_log;
};

// A fresh machine, COM (multithreaded apartment) on the test thread, the log captured, and at the end
// a check that the count of live stand-in COM objects is back where it started.
class ComTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    m_liveAtStart = winstandin::testing::LiveComObjects();
  }
  void TearDown() override {
    EXPECT_EQ(m_liveAtStart, winstandin::testing::LiveComObjects()) << "stand-in COM objects leaked";
    CoUninitialize();
  }

  // Runs winctl on this machine and returns its output; the test fails unless it exits with 0.
  std::string Winctl(const std::string& words) {
    std::string output;
    EXPECT_EQ(0, machine.Winctl(words, &output)) << words << ": " << output;
    return output;
  }

  winstandin::testing::ScopedMachine machine;
  ScopedLogCapture logCapture;

 private:
  long m_liveAtStart = 0;
};

// A report of `size` bytes with the event id in byte 0 and the given (position, value) bytes set.
inline std::vector<uint8_t> MakeReport(uint8_t id, std::vector<std::pair<int, uint8_t>> bytes = {},
                                       size_t size = 32) {
  std::vector<uint8_t> report(size, 0);
  if (size > 0) report[0] = id;
  for (auto [position, value] : bytes) report.at(static_cast<size_t>(position)) = value;
  return report;
}

// Owns one reference to a stand-in object made by a test.
class ObjectRef {
 public:
  explicit ObjectRef(IWbemClassObject* object) : m_object(object) {}
  ~ObjectRef() {
    if (m_object != nullptr) m_object->Release();
  }
  ObjectRef(const ObjectRef&) = delete;
  ObjectRef& operator=(const ObjectRef&) = delete;
  IWbemClassObject* Get() const { return m_object; }
  IWbemClassObject** Array() { return &m_object; }

 private:
  IWbemClassObject* m_object;
};

inline bool Contains(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line == text; });
}

}  // namespace wmitest
