#include "message_loop_runner.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <memory>
#include <thread>

#include "Platform/windows_api.h"

namespace keyboard_test {
namespace {

std::atomic<unsigned long> g_messageThreadId{0};

}  // namespace

void RunWithMessageLoop(const std::function<void()>& steps, std::chrono::milliseconds deadline) {
  juce::ScopedJuceInitialiser_GUI juce;
  juce::MessageManager* messageManager = juce::MessageManager::getInstance();
  g_messageThreadId = GetCurrentThreadId();

  std::mutex mutex;
  std::condition_variable finished;
  bool stepsDone = false;
  std::thread driver([&] {
    steps();
    {
      std::lock_guard<std::mutex> lock(mutex);
      stepsDone = true;
    }
    finished.notify_all();
    messageManager->stopDispatchLoop();
  });
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(mutex);
    if (!finished.wait_for(lock, deadline, [&] { return stepsDone; })) messageManager->stopDispatchLoop();
  });
  messageManager->runDispatchLoop();
  driver.join();
  watchdog.join();
  g_messageThreadId = 0;
}

bool OnMessageThread(const std::function<void()>& call, std::chrono::milliseconds timeout) {
  struct Completion {
    std::mutex mutex;
    std::condition_variable done;
    bool ran = false;
  };
  auto completion = std::make_shared<Completion>();
  const bool posted = juce::MessageManager::callAsync([call, completion] {
    call();
    {
      std::lock_guard<std::mutex> lock(completion->mutex);
      completion->ran = true;
    }
    completion->done.notify_all();
  });
  if (!posted) return false;
  std::unique_lock<std::mutex> lock(completion->mutex);
  return completion->done.wait_for(lock, timeout, [&] { return completion->ran; });
}

unsigned long MessageThreadId() { return g_messageThreadId; }

bool Xdotool(const std::vector<std::string>& arguments) {
  juce::StringArray command{"xdotool"};
  for (const std::string& argument : arguments) command.add(juce::String(argument));
  juce::ChildProcess process;
  if (!process.start(command, 0)) return false;
  return process.waitForProcessToFinish(10000) && process.getExitCode() == 0;
}

}  // namespace keyboard_test
