// A bounded poll for a condition that no event announces.
#pragma once

#include <chrono>
#include <thread>

namespace qmz::testing {

// Polls the condition every `step` until it holds or the time is over; its last answer.
template <typename Condition>
bool PollUntil(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(10),
               std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= end) return condition();
    std::this_thread::sleep_for(step);
  }
}

}  // namespace qmz::testing
