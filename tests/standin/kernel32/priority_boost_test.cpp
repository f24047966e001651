// The stand-in's model of Windows' priority boosts: the time slice that each thread of its processes asks for.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "kernel32/priority_boost.h"

namespace {

using winstandin::kernel32::kBoostedSlice;
using winstandin::kernel32::RequestTimeSlice;
using winstandin::kernel32::TimeSlice;

// Runs the call on a new thread of this process and waits for it.
void OnNewThread(const std::function<void()>& call) { std::thread(call).join(); }

TEST(PriorityBoost, AThreadStartedLaterHasTheBoostedSliceAndCanAskForTheDefaultAgain) {
  OnNewThread([] {
    const auto started = TimeSlice();
    if (started.count() == 0) GTEST_SKIP() << "the kernel reports no time slice of a normal thread";
    EXPECT_EQ(started, kBoostedSlice);
    ASSERT_TRUE(RequestTimeSlice(std::chrono::nanoseconds(0)));
    EXPECT_GT(TimeSlice(), kBoostedSlice) << "the scheduler's default";
  });
}

TEST(PriorityBoost, TheRequestKeepsTheThreadsPolicyAndNiceValue) {
  OnNewThread([] {
    const auto thread = static_cast<id_t>(::syscall(SYS_gettid));
    ASSERT_EQ(::setpriority(PRIO_PROCESS, thread, 7), 0);
    ASSERT_TRUE(RequestTimeSlice(kBoostedSlice));
    EXPECT_EQ(::sched_getscheduler(0), SCHED_OTHER);
    EXPECT_EQ(::getpriority(PRIO_PROCESS, thread), 7);
  });
}

}  // namespace
