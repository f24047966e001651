/*
 * Tests qmz::RegistryValueWatcher on a ScopedMachine whose SetUp creates HKCU\SOFTWARE\Watched.
 * Watch() runs while another thread, or the test thread against a spawned probe process, rewrites
 * a value of the key. The listener records each round's changed flag and keeps the watch going by
 * returning true. The tests check the number of rounds, the two-second round without a change,
 * that writes under another key do not count, and that a missing key ends the watch at once. They
 * also check that a process ending mid-watch exits with status 0.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "PivaloAgent/Source/registry_value_watcher.h"
#include "testing/scoped_machine.h"

// Passed to posix_spawn so the probe inherits this process's environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Records every round it is told of and answers true for the first `rounds - 1` of them.
class RecordingListener : public qmz::RegistryValueWatcher::Listener {
 public:
  explicit RecordingListener(size_t rounds) : m_rounds(rounds) {}

  bool OnRegistryValueChanged(bool changed) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back(changed);
    // With rounds 3 the answers are true, true, false, so Watch ends after the third round. With
    // rounds 1 it ends after the first.
    return m_calls.size() < m_rounds;
  }

  std::vector<bool> Calls() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
  }

 private:
  size_t m_rounds;
  std::mutex m_mutex;
  std::vector<bool> m_calls;
};

class RegistryValueWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The key must exist before a watcher opens it; only the missing-key test watches another
    // path.
    ASSERT_EQ(0, m_machine.Winctl("reg set 'HKCU\\SOFTWARE\\Watched' Start dword 0"));
  }

  // Writes a new value into the watched key until the watch ends, so that every round sees a change.
  void ChangeUntilDone(const std::atomic<bool>& done) {
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, L"SOFTWARE\\Watched", 0, KEY_SET_VALUE, &key));
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    // Writing stops when Watch has returned or after 20 seconds, whichever comes first. A new
    // value every 50 ms gives each round a change.
    for (DWORD n = 0; !done && Clock::now() < deadline; ++n) {
      RegSetValueExW(key, L"Counter", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&n), sizeof(n));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    RegCloseKey(key);
    EXPECT_TRUE(done) << "the watch did not end";
  }

  winstandin::testing::ScopedMachine m_machine;
};

TEST_F(RegistryValueWatcherTest, EachRoundWithAChangeIsReportedUntilTheListenerStops) {
  for (size_t rounds : {1u, 3u}) {
    RecordingListener listener(rounds);
    qmz::RegistryValueWatcher watcher(HKEY_CURRENT_USER, "SOFTWARE\\Watched", listener);
    std::atomic<bool> done{false};
    int result = -1;
    // Watch blocks, so it runs on its own thread while the test thread keeps writing until done is
    // set.
    std::thread watch([&] {
      result = watcher.Watch();
      done = true;
    });
    ChangeUntilDone(done);
    watch.join();
    EXPECT_EQ(0, result);
    EXPECT_EQ(std::vector<bool>(rounds, true), listener.Calls()) << rounds << " rounds";
  }
}

TEST_F(RegistryValueWatcherTest, RoundWithoutChangeEndsAfterTwoSeconds) {
  RecordingListener listener(1);
  qmz::RegistryValueWatcher watcher(HKEY_CURRENT_USER, "SOFTWARE\\Watched", listener);
  const auto start = Clock::now();
  EXPECT_EQ(0, watcher.Watch());
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_EQ(std::vector<bool>{false}, listener.Calls());
  // The single round without a change must last about two seconds, below the 4000 ms bound.
  EXPECT_GE(elapsed, 1990);
  EXPECT_LT(elapsed, 4000);
}

TEST_F(RegistryValueWatcherTest, ChangesOfOtherKeysDoNotCount) {
  RecordingListener listener(1);
  qmz::RegistryValueWatcher watcher(HKEY_CURRENT_USER, "SOFTWARE\\Watched", listener);
  std::thread other([&] {
    for (int n = 0; n < 20; ++n) {
      // These writes go to a sibling key during the watch, and the listener must still see false.
      m_machine.Winctl("reg set 'HKCU\\SOFTWARE\\Other' Counter dword " + std::to_string(n));
    }
  });
  EXPECT_EQ(0, watcher.Watch());
  other.join();
  EXPECT_EQ(std::vector<bool>{false}, listener.Calls());
}

TEST_F(RegistryValueWatcherTest, MissingKeyEndsTheWatchAtOnce) {
  RecordingListener listener(1);
  qmz::RegistryValueWatcher watcher(HKEY_CURRENT_USER, "SOFTWARE\\Nowhere", listener);
  const auto start = Clock::now();
  EXPECT_EQ(0, watcher.Watch());
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_TRUE(listener.Calls().empty());
}

// The process ends at the first change while the key goes on changing: the end of the process meets
// the stand-in's notifier at work, which must not touch what the end has already destroyed.
TEST_F(RegistryValueWatcherTest, AProcessEndsCleanlyWhileItsWatchedKeyChanges) {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, L"SOFTWARE\\Watched", 0, KEY_SET_VALUE, &key));
  // Copied into a writable array because posix_spawn takes argv as char*.
  char path[] = REGISTRY_WATCH_PROBE_PATH;
  char* argv[] = {path, nullptr};
  pid_t probe = -1;
  ASSERT_EQ(0, posix_spawn(&probe, path, nullptr, nullptr, argv, environ));
  int status = -1;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  // The key is rewritten without pause until waitpid reports the probe's end, so the probe exits
  // while writes continue.
  for (DWORD n = 0; ::waitpid(probe, &status, WNOHANG) == 0; ++n) {
    if (Clock::now() > deadline) {
      ::kill(probe, SIGKILL);
      ::waitpid(probe, &status, 0);
      ADD_FAILURE() << "the probe did not end";
      break;
    }
    RegSetValueExW(key, L"Counter", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&n), sizeof(n));
  }
  RegCloseKey(key);
  // A probe ended by a signal reports that signal's number instead of an exit status.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace
