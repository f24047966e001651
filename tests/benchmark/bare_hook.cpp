// bare_hook: the bare counterpart of the agent's keyboard hook in the benchmarks, a JUCE application that
// installs a low-level keyboard hook on its message thread, as the agent does, whose procedure does
// nothing but pass the key on. It writes "ready" once the hook is in place and ends when the system asks
// it to quit (SIGINT).
#include <cstdio>

#include <juce_events/juce_events.h>

#include "Platform/user_api.h"

namespace {

LRESULT CALLBACK PassOn(int code, WPARAM wParam, LPARAM lParam) { return CallNextHookEx(nullptr, code, wParam, lParam); }

class BareHookApplication : public juce::JUCEApplicationBase {
 public:
  const juce::String getApplicationName() override { return "bare_hook"; }
  const juce::String getApplicationVersion() override { return "1"; }
  bool moreThanOneInstanceAllowed() override { return true; }
  void anotherInstanceStarted(const juce::String&) override {}
  void suspended() override {}
  void resumed() override {}
  void systemRequestedQuit() override { quit(); }
  void unhandledException(const std::exception*, const juce::String&, int) override {}

  void initialise(const juce::String&) override {
    m_hook = SetWindowsHookExW(WH_KEYBOARD_LL, &PassOn, nullptr, 0);
    if (m_hook == nullptr) {
      std::fprintf(stderr, "bare_hook: the hook was not installed (error %lu)\n",
                   static_cast<unsigned long>(GetLastError()));
      setApplicationReturnValue(1);
      quit();
      return;
    }
    std::printf("ready\n");
    std::fflush(stdout);
  }

  void shutdown() override {
    if (m_hook != nullptr) UnhookWindowsHookEx(m_hook);
  }

 private:
  HHOOK m_hook = nullptr;
};

}  // namespace

START_JUCE_APPLICATION(BareHookApplication)
