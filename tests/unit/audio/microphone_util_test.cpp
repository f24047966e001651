#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <easylogging++.h>

#include "PivaloService/Source/microphone_util.h"
#include "Platform/audio_api.h"
#include "core/objects/com_classes.h"
#include "mmdevapi/endpoint_volume.h"
#include "support/log_capture.h"
#include "testing/scoped_machine.h"

namespace {

using qmz::testing::CapturedLog;

// A fresh machine, COM on the test thread, the ERROR lines collected, and a check that every COM object
// the toggle made is gone again.
class MicrophoneMuteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    m_liveAtStart = winstandin::com::LiveObject::Count();
    CapturedLog::Install();
  }
  void TearDown() override {
    EXPECT_EQ(m_liveAtStart, winstandin::com::LiveObject::Count());
    CoUninitialize();
  }

  void Winctl(const std::string& words) { ASSERT_EQ(0, machine.Winctl(words)) << words; }

  std::string Status() {
    std::string output;
    EXPECT_EQ(0, machine.Winctl("audio status", &output));
    return output;
  }

  winstandin::testing::ScopedMachine machine;

 private:
  long m_liveAtStart = 0;
};

using Result = std::pair<bool, bool>;

// The result code of the one ERROR line that names the failed step, or nothing when the lines differ.
std::optional<long long> LoggedResult(const std::vector<std::string>& lines, const std::string& step) {
  if (lines.size() != 1) return std::nullopt;
  std::smatch match;
  const std::regex form("qmz::ToggleMicrophoneMute\\(\\) cannot create " + step + ", hr = (-?\\d+)");
  if (!std::regex_match(lines[0], match, form)) return std::nullopt;
  return std::stoll(match[1].str());
}

TEST_F(MicrophoneMuteTest, ToggleFromEachMachineState) {
  struct Case {
    const char* what;
    const char* prepare;  // winctl words, or nothing
    Result result;
    const char* statusAfter;
  } cases[] = {
      {"unmuted device is muted", nullptr, {true, true}, "capture: present muted\n"},
      {"muted device is unmuted", "audio mute", {true, false}, "capture: present unmuted\n"},
      {"no device", "audio remove", {false, false}, "capture: none\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Winctl("audio add");  // a fresh, unmuted device
    if (c.prepare != nullptr) Winctl(c.prepare);
    EXPECT_EQ(c.result, qmz::ToggleMicrophoneMute());
    EXPECT_EQ(c.statusAfter, Status());
    auto lines = CapturedLog::TakeErrors();
    if (c.result.first) {
      EXPECT_TRUE(lines.empty()) << lines.front();
    }
  }
}

TEST_F(MicrophoneMuteTest, SecondCallUnmutesAgain) {
  EXPECT_EQ(Result(true, true), qmz::ToggleMicrophoneMute());
  EXPECT_EQ("capture: present muted\n", Status());
  EXPECT_EQ(Result(true, false), qmz::ToggleMicrophoneMute());
  EXPECT_EQ("capture: present unmuted\n", Status());
  EXPECT_TRUE(CapturedLog::TakeErrors().empty());
}

TEST_F(MicrophoneMuteTest, NoCaptureDeviceLogsTheFailedStepWithNegativeResult) {
  Winctl("audio remove");
  EXPECT_EQ(Result(false, false), qmz::ToggleMicrophoneMute());
  auto lines = CapturedLog::TakeErrors();
  auto code = LoggedResult(lines, "IMMDevice");
  ASSERT_TRUE(code.has_value()) << (lines.empty() ? "no ERROR line" : lines.front());
  EXPECT_LT(*code, 0);
  EXPECT_EQ(static_cast<long long>(E_NOTFOUND), *code);
}

TEST_F(MicrophoneMuteTest, ThreadOutsideComCannotCreateTheEnumerator) {
  Result result{true, true};
  std::thread outside([&result] { result = qmz::ToggleMicrophoneMute(); });
  outside.join();
  EXPECT_EQ(Result(false, false), result);
  EXPECT_EQ("capture: present unmuted\n", Status());
  auto lines = CapturedLog::TakeErrors();
  auto code = LoggedResult(lines, "IMMDeviceEnumerator");
  ASSERT_TRUE(code.has_value()) << (lines.empty() ? "no ERROR line" : lines.front());
  EXPECT_EQ(static_cast<long long>(CO_E_NOTINITIALIZED), *code);
}

// Each call finds the default device and its mute state anew.
TEST_F(MicrophoneMuteTest, FollowsTheDeviceAndStateOfTheMomentOfTheCall) {
  struct Case {
    const char* what;
    const char* between;  // winctl words run after a first call that muted the device
    Result second;
    const char* statusAfter;
  } cases[] = {
      {"new default device", "audio add", {true, true}, "capture: present muted\n"},
      {"device unmuted from outside", "audio unmute", {true, true}, "capture: present muted\n"},
      {"device removed", "audio remove", {false, false}, "capture: none\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Winctl("audio add");
    ASSERT_EQ(Result(true, true), qmz::ToggleMicrophoneMute());
    Winctl(c.between);
    EXPECT_EQ(c.second, qmz::ToggleMicrophoneMute());
    EXPECT_EQ(c.statusAfter, Status());
    CapturedLog::TakeErrors();
  }
}

TEST_F(MicrophoneMuteTest, DeviceAddedAfterRemovalIsUsed) {
  Winctl("audio remove");
  EXPECT_EQ(Result(false, false), qmz::ToggleMicrophoneMute());
  Winctl("audio add");
  EXPECT_EQ(Result(true, true), qmz::ToggleMicrophoneMute());
  EXPECT_EQ("capture: present muted\n", Status());
}

// Two presses at once, on two COM threads: the first press's read of the state is held until the second
// press has read it too, or until the second has had half a second in which it could have. Presses that
// toggle one after another never both read before one of them writes, so the device toggles twice.
TEST_F(MicrophoneMuteTest, TwoPressesAtOnceToggleTwice) {
  std::mutex mutex;
  std::condition_variable changed;
  int reads = 0;
  winstandin::audio::SetMuteReadObserver([&] {
    std::unique_lock<std::mutex> lock(mutex);
    ++reads;
    changed.notify_all();
    if (reads == 1) changed.wait_for(lock, std::chrono::milliseconds(500), [&] { return reads >= 2; });
  });
  auto press = [](Result* result) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    *result = qmz::ToggleMicrophoneMute();
    CoUninitialize();
  };
  Result first{false, false};
  Result second{false, false};
  std::thread firstPress(press, &first);
  {
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return reads >= 1; }));
  }
  std::thread secondPress(press, &second);
  firstPress.join();
  secondPress.join();
  winstandin::audio::SetMuteReadObserver({});

  EXPECT_EQ(Result(true, true), first);
  EXPECT_EQ(Result(true, false), second);
  EXPECT_EQ("capture: present unmuted\n", Status());
}

}  // namespace
