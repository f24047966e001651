#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "Common/scope_guards.h"
#include "Common/worker_thread.h"
#include "testing/scoped_machine.h"

namespace {

TEST(WorkerThreadTest, NeverStartedEndsCleanly) {
  auto thread = std::make_unique<qmz::WorkerThreadT>();
  EXPECT_EQ(juce::String("WorkerThreadT2"), thread->getThreadName());
  EXPECT_FALSE(thread->isThreadRunning());
  thread.reset();
}

TEST(WorkerThreadTest, BodyReceivesItsOwnRunningThread) {
  qmz::WorkerThreadT thread;
  juce::WaitableEvent done;
  juce::Thread* received = nullptr;
  juce::Thread* running = nullptr;
  juce::String name;
  thread.ThreadFunction = [&](juce::Thread* self) {
    received = self;
    running = juce::Thread::getCurrentThread();
    name = self->getThreadName();
    done.signal();
  };
  ASSERT_TRUE(thread.startThread());
  ASSERT_TRUE(done.wait(5000));
  EXPECT_TRUE(thread.stopThread(1000));
  EXPECT_EQ(&thread, received);
  EXPECT_EQ(&thread, running);
  EXPECT_EQ(juce::String("WorkerThreadT2"), name);
}

TEST(WorkerThreadTest, BodyThatPollsHonoursTheStopRequest) {
  qmz::WorkerThreadT thread;
  std::atomic<bool> sawExit{false};
  juce::WaitableEvent started;
  thread.ThreadFunction = [&](juce::Thread* self) {
    started.signal();
    while (!self->threadShouldExit()) self->wait(-1);
    sawExit = true;
  };
  ASSERT_TRUE(thread.startThread());
  ASSERT_TRUE(started.wait(5000));
  EXPECT_TRUE(thread.stopThread(3000));
  EXPECT_TRUE(sawExit);
}

TEST(WorkerThreadTest, ReturnedBodyStopsAtOnce) {
  qmz::WorkerThreadT thread;
  thread.ThreadFunction = [](juce::Thread*) {};
  ASSERT_TRUE(thread.startThread());
  ASSERT_TRUE(thread.waitForThreadToExit(5000));
  const auto before = juce::Time::getMillisecondCounter();
  EXPECT_TRUE(thread.stopThread(3000));
  EXPECT_LT(juce::Time::getMillisecondCounter() - before, 1000u);
}

TEST(CleanupGuardTest, RunsOnceOnEveryWayOut) {
  int calls = 0;
  auto earlyReturn = [&](bool leave) {
    qmz::CleanupGuard guard([&] { ++calls; });
    if (leave) return;
    ++calls;
  };
  earlyReturn(true);
  EXPECT_EQ(1, calls);
  earlyReturn(false);
  EXPECT_EQ(3, calls);

  calls = 0;
  try {
    qmz::CleanupGuard guard([&] { ++calls; });
    throw std::runtime_error("leave");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(1, calls);
}

TEST(HandleGuardTest, ClosesItsHandleOnceAndNullNever) {
  winstandin::testing::ScopedMachine machine;
  SetLastError(ERROR_SUCCESS);
  { qmz::HandleGuard guard(nullptr); }
  EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), GetLastError());

  HKEY key = nullptr;  // an open registry key is a handle of the process's table
  ASSERT_EQ(ERROR_SUCCESS,
            RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\QMZ", 0, nullptr, 0, KEY_READ, nullptr, &key, nullptr));
  { qmz::HandleGuard guard(key); }
  EXPECT_FALSE(CloseHandle(key));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
}

}  // namespace
