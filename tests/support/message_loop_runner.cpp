#include "message_loop_runner.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>

#include "Platform/windows_api.h"

// Last: Xlib's macros would clash with the headers above.
#include <X11/Xlib.h>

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

WithoutDisplay::WithoutDisplay() {
  if (const char* display = std::getenv("DISPLAY")) m_saved = display;
  ::unsetenv("DISPLAY");
}

WithoutDisplay::~WithoutDisplay() {
  if (m_saved) ::setenv("DISPLAY", m_saved->c_str(), 1);
}

void DisplayTest::SetUp() {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "these tests need an X display";
  m_display = std::make_unique<DisplayHold>();
  ASSERT_TRUE(m_display->IsOpen());
}

DisplayHold::DisplayHold(std::chrono::milliseconds timeout) : m_display(nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while ((m_display = XOpenDisplay(nullptr)) == nullptr && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
}

DisplayHold::~DisplayHold() {
  if (m_display != nullptr) XCloseDisplay(static_cast<Display*>(m_display));
}

bool RunProgram(const std::vector<std::string>& command) {
  juce::StringArray words;
  for (const std::string& word : command) words.add(juce::String(word));
  juce::ChildProcess process;
  if (!process.start(words, 0)) return false;
  return process.waitForProcessToFinish(10000) && process.getExitCode() == 0;
}

bool Xdotool(const std::vector<std::string>& arguments) {
  std::vector<std::string> command{"xdotool"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return RunProgram(command);
}

bool XdotoolThenFence(const std::vector<std::string>& arguments) {
  std::vector<std::string> words = arguments;
  words.insert(words.end(), {"key", kFenceKeysym});
  return Xdotool(words);
}

}  // namespace keyboard_test
