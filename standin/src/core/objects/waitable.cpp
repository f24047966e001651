/*
 * Holds the single mutex and condition variable shared by every wait in the process. Both are
 * allocated and never freed, so threads still running after static destruction can use them.
 */
#include "core/objects/waitable.h"

namespace winstandin::waits {

namespace {

std::condition_variable& Condition() {
  static auto* condition = new std::condition_variable();  // used by threads that outlive static destructors
  return *condition;
}

}  // namespace

std::mutex& Mutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

void NotifyAll(std::unique_lock<std::mutex>&) { Condition().notify_all(); }

bool WaitUntil(std::unique_lock<std::mutex>& held, const std::chrono::steady_clock::time_point& deadline) {
  // A timeout status while the clock is still short of the deadline counts as a wake, so the
  // caller re-tests and waits again.
  return Condition().wait_until(held, deadline) == std::cv_status::no_timeout ||
         std::chrono::steady_clock::now() < deadline;
}

void Wait(std::unique_lock<std::mutex>& held) { Condition().wait(held); }

}  // namespace winstandin::waits
