// Runs a function on a thread with the stack that Windows gives a JUCE thread.
#pragma once

#include <functional>
#include <utility>

#include <juce_core/juce_core.h>

namespace qmz::testing {

constexpr size_t kWindowsThreadStackSize = 1024 * 1024;

// Runs the function on a JUCE thread with a 1 MiB stack and returns when it has ended.
inline void RunOnWindowsSizedStack(std::function<void()> function) {
  class Runner : public juce::Thread {
   public:
    explicit Runner(std::function<void()> body)
        : juce::Thread("SmallStack", kWindowsThreadStackSize), m_body(std::move(body)) {}
    void run() override { m_body(); }

   private:
    std::function<void()> m_body;
  };
  Runner runner(std::move(function));
  runner.startThread();
  runner.waitForThreadToExit(-1);
}

}  // namespace qmz::testing
