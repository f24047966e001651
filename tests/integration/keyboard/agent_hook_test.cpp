// The agent's keyboard hook manager against real key events of the X display.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <juce_gui_basics/juce_gui_basics.h>

#include "Common/channel_message.h"
#include "PivaloAgent/Source/keyboard_hook.h"
#include "PivaloAgent/Source/vantic_user_process.h"
#include "support/osd_test_support.h"
#include "support/message_loop_runner.h"

namespace {

using keyboard_test::MessageThreadId;
using keyboard_test::OnMessageThread;
using keyboard_test::Recorder;
using keyboard_test::RunWithMessageLoop;
using keyboard_test::kFenceVirtualKey;
using keyboard_test::Xdotool;
using keyboard_test::XdotoolThenFence;

struct Seen {
  unsigned long thread;
  qmz::KeyboardInfo info;
};

Recorder<Seen> g_seen;

bool Record(const qmz::KeyboardInfo& info) {
  g_seen.Add({GetCurrentThreadId(), info});
  return false;
}

auto ReleasesOf(uint32_t vk, size_t count = 1) {
  return [vk, count](const std::vector<Seen>& events) {
    size_t releases = 0;
    for (const Seen& seen : events) releases += (seen.info.virtual_key == vk && seen.info.is_break) ? 1 : 0;
    return releases >= count;
  };
}

size_t PressesOf(const std::vector<Seen>& events, uint32_t vk) {
  size_t presses = 0;
  for (const Seen& seen : events) presses += (seen.info.virtual_key == vk && !seen.info.is_break) ? 1 : 0;
  return presses;
}

// A stand-in hook beside the agent's: its calls are posted after the agent's would be.
Recorder<DWORD> g_witness;

LRESULT CALLBACK WitnessProc(int code, WPARAM wParam, LPARAM lParam) {
  const auto* event = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lParam);
  if (event->flags & LLKHF_UP) g_witness.Add(event->vkCode);
  return CallNextHookEx(nullptr, code, wParam, lParam);
}

bool WitnessSawRelease(DWORD vk) {
  return g_witness.WaitUntil([vk](const std::vector<DWORD>& releases) {
    return std::find(releases.begin(), releases.end(), vk) != releases.end();
  });
}

class AgentKeyboardHook : public keyboard_test::DisplayTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    g_seen.Clear();
    g_witness.Clear();
  }
  void TearDown() override { qmz::SetKeyboardHookCallback(nullptr); }
};

// What the stand-in's hook reports beside the agent's, in full.
Recorder<KBDLLHOOKSTRUCT> g_reported;

LRESULT CALLBACK ReportingProc(int code, WPARAM wParam, LPARAM lParam) {
  g_reported.Add(*reinterpret_cast<const KBDLLHOOKSTRUCT*>(lParam));
  return CallNextHookEx(nullptr, code, wParam, lParam);
}

bool FenceReleased(const std::vector<KBDLLHOOKSTRUCT>& events) {
  return std::any_of(events.begin(), events.end(), [](const KBDLLHOOKSTRUCT& event) {
    return event.vkCode == kFenceVirtualKey && (event.flags & LLKHF_UP) != 0;
  });
}

// The agent's callback gets each key event as the stand-in's hook reports it (the key map itself is the
// stand-in's, checked by its own tests), on the message thread.
TEST_F(AgentKeyboardHook, TheCallbackGetsTheKeysAsTheHookReportsThemOnTheMessageThread) {
  const struct {
    const char* keysym;
    uint32_t virtualKey;
    bool extended;
    size_t presses;  // lock keys twice, so that the display's lock state is as before
  } cases[] = {
      {"XF86AudioNext", 0xB0, true, 1}, {"XF86AudioPlay", 0xB3, true, 1}, {"Num_Lock", 0x90, true, 2},
      {"Caps_Lock", 0x14, false, 2},    {"a", 'A', false, 1},
  };
  RunWithMessageLoop([&] {
    auto manager = std::make_unique<qmz::KeyboardHookManager>();
    HHOOK hook = nullptr;
    HHOOK reporting = nullptr;
    ASSERT_TRUE(OnMessageThread([&] {
      qmz::SetKeyboardHookCallback(&Record);
      hook = manager->Install();
      reporting = SetWindowsHookExW(WH_KEYBOARD_LL, &ReportingProc, nullptr, 0);
    }));
    ASSERT_NE(hook, nullptr);
    ASSERT_NE(reporting, nullptr);
    for (const auto& key : cases) {
      SCOPED_TRACE(key.keysym);
      g_seen.Clear();
      g_reported.Clear();
      std::vector<std::string> words{"key"};
      for (size_t i = 0; i < key.presses; ++i) words.push_back(key.keysym);
      ASSERT_TRUE(XdotoolThenFence(words));
      ASSERT_TRUE(g_reported.WaitUntil(FenceReleased));
      ASSERT_TRUE(g_seen.WaitUntil(ReleasesOf(kFenceVirtualKey)));
      const std::vector<KBDLLHOOKSTRUCT> reported = g_reported.Items();
      const std::vector<Seen> events = g_seen.Items();
      // The case's key came through with its extended flag: each press once, and at least as many releases
      // (xdotool may send a modifier's release twice).
      size_t presses = 0;
      size_t releases = 0;
      for (const Seen& seen : events) {
        if (seen.info.virtual_key != key.virtualKey) continue;
        EXPECT_EQ(seen.info.is_extension, key.extended);
        (seen.info.is_break ? releases : presses) += 1;
      }
      EXPECT_EQ(presses, key.presses);
      EXPECT_GE(releases, key.presses);
      ASSERT_EQ(events.size(), reported.size());
      for (size_t i = 0; i < events.size(); ++i) {
        const qmz::KeyboardInfo& info = events[i].info;
        EXPECT_EQ(events[i].thread, MessageThreadId());
        EXPECT_EQ(info.virtual_key, reported[i].vkCode);
        EXPECT_EQ(info.scan_code, reported[i].scanCode);
        EXPECT_EQ(info.flags, reported[i].flags);
        EXPECT_EQ(info.time, reported[i].time);
        EXPECT_EQ(info.is_break, (reported[i].flags & LLKHF_UP) != 0);
        EXPECT_EQ(info.is_extension, (reported[i].flags & LLKHF_EXTENDED) != 0);
      }
    }
    ASSERT_TRUE(OnMessageThread([&] {
      UnhookWindowsHookEx(reporting);
      manager.reset();
    }));
  });
}

TEST_F(AgentKeyboardHook, ANewManagerReplacesTheOldHookSoKeysArriveOnce) {
  RunWithMessageLoop([&] {
    std::unique_ptr<qmz::KeyboardHookManager> manager;
    HHOOK witness = nullptr;
    // The agent's order: destroy the previous manager, make a new one, set the callback, install.
    const auto setUp = [&] {
      manager.reset();
      manager = std::make_unique<qmz::KeyboardHookManager>();
      qmz::SetKeyboardHookCallback(&Record);
      return manager->Install() != nullptr;
    };
    bool installed = false;
    ASSERT_TRUE(OnMessageThread([&] { installed = setUp(); }));
    ASSERT_TRUE(installed);
    ASSERT_TRUE(OnMessageThread([&] { installed = setUp(); }));
    ASSERT_TRUE(installed);
    ASSERT_TRUE(OnMessageThread([&] { witness = SetWindowsHookExW(WH_KEYBOARD_LL, &WitnessProc, nullptr, 0); }));
    ASSERT_NE(witness, nullptr);

    ASSERT_TRUE(Xdotool({"key", "a"}));
    ASSERT_TRUE(WitnessSawRelease('A'));
    ASSERT_TRUE(OnMessageThread([] {}));
    EXPECT_EQ(PressesOf(g_seen.Items(), 'A'), 1u);

    ASSERT_TRUE(OnMessageThread([&] {
      manager.reset();
      UnhookWindowsHookEx(witness);
    }));
  });
}

TEST_F(AgentKeyboardHook, UninstallFromAWorkerEndsTheCallsAndTheLaterDestructionRemovesNothing) {
  RunWithMessageLoop([&] {
    std::unique_ptr<qmz::KeyboardHookManager> manager;
    HHOOK witness = nullptr;
    ASSERT_TRUE(OnMessageThread([&] {
      manager = std::make_unique<qmz::KeyboardHookManager>();
      qmz::SetKeyboardHookCallback(&Record);
      manager->Install();
      witness = SetWindowsHookExW(WH_KEYBOARD_LL, &WitnessProc, nullptr, 0);
    }));
    ASSERT_NE(witness, nullptr);
    ASSERT_TRUE(Xdotool({"key", "a"}));
    ASSERT_TRUE(g_seen.WaitUntil(ReleasesOf('A')));

    std::thread worker([&] { manager->Uninstall(); });  // as the agent's exit-event worker does at teardown
    worker.join();
    g_seen.Clear();
    g_witness.Clear();
    ASSERT_TRUE(Xdotool({"key", "b"}));
    ASSERT_TRUE(WitnessSawRelease('B'));
    ASSERT_TRUE(OnMessageThread([] {}));
    EXPECT_TRUE(g_seen.Items().empty());

    // Destroying the manager later must leave the other hook of the process alone.
    ASSERT_TRUE(OnMessageThread([&] { manager.reset(); }));
    ASSERT_TRUE(Xdotool({"key", "c"}));
    EXPECT_TRUE(WitnessSawRelease('C'));
    BOOL removed = FALSE;
    ASSERT_TRUE(OnMessageThread([&] { removed = UnhookWindowsHookEx(witness); }));
    EXPECT_TRUE(removed);
  });
}

bool AWindowOfTheDesktopIsVisible() {
  auto& desktop = juce::Desktop::getInstance();
  for (int i = 0; i < desktop.getNumComponents(); ++i) {
    if (desktop.getComponent(i)->isVisible()) return true;
  }
  return false;
}

// Windows holds the key for the whole desktop while the hook runs: the agent's handler shows nothing
// itself (no decode, no paint); the picture shows from the message loop right after it.
TEST_F(AgentKeyboardHook, APictureKeyShowsItsPictureOnlyAfterTheHookReturns) {
  osdtest::IgnoreXErrors();
  RunWithMessageLoop([&] {
    std::unique_ptr<qmz::VanticUserProcess> core;
    bool visibleInHook = true;
    bool handlerResult = true;
    ASSERT_TRUE(OnMessageThread([&] {
      core = std::make_unique<qmz::VanticUserProcess>();
      core->InitializeAssetManager();  // the Assets folder beside the test's program
      core->InitializeOSDWindow();
      const qmz::KeyboardInfo playRelease{0xB3, 0x22, LLKHF_EXTENDED | LLKHF_UP, 0, true, true};
      handlerResult = core->OnKeyboardHook(playRelease);
      visibleInHook = AWindowOfTheDesktopIsVisible();
    }));
    bool visibleAfter = false;
    ASSERT_TRUE(OnMessageThread([&] { visibleAfter = AWindowOfTheDesktopIsVisible(); }));
    EXPECT_FALSE(handlerResult);
    EXPECT_FALSE(visibleInHook);
    EXPECT_TRUE(visibleAfter);
    ASSERT_TRUE(OnMessageThread([&] { core.reset(); }));
  });
}

// Counts the shows of a component: its changes to visible.
struct ShowCounter : juce::ComponentListener {
  void componentVisibilityChanged(juce::Component& component) override { shows += component.isVisible() ? 1 : 0; }
  int shows = 0;
};

// Service commands that come while the message thread is busy wait as one show, the last one's: here the
// last hides the picture, so none of the earlier fan pictures is shown.
TEST_F(AgentKeyboardHook, CommandsWhileTheMessageThreadIsBusyShowOnlyTheLastPicture) {
  osdtest::IgnoreXErrors();
  RunWithMessageLoop([&] {
    std::unique_ptr<qmz::VanticUserProcess> core;
    ShowCounter counter;
    juce::Component* window = nullptr;
    auto command = [](qmz::ChannelCommand code, const char* data) { return qmz::ChannelMessage(code, data); };
    ASSERT_TRUE(OnMessageThread([&] {
      core = std::make_unique<qmz::VanticUserProcess>();
      core->InitializeAssetManager();  // the Assets folder beside the test's program
      core->InitializeOSDWindow();
      core->HandleServiceCommand(command(qmz::ChannelCommand::FanChanged, "1"));
    }));
    ASSERT_TRUE(OnMessageThread([&] {
      ASSERT_EQ(juce::Desktop::getInstance().getNumComponents(), 1) << "the first picture's window";
      window = juce::Desktop::getInstance().getComponent(0);
      window->addComponentListener(&counter);
    }));
    std::promise<void> release;
    juce::MessageManager::callAsync([released = release.get_future().share()] { released.wait(); });
    for (int i = 0; i < 20; ++i) core->HandleServiceCommand(command(qmz::ChannelCommand::FanChanged, i % 2 ? "1" : "0"));
    core->HandleServiceCommand(command(qmz::ChannelCommand::UsageModeChanged, "3"));  // shows nothing
    release.set_value();
    int shows = -1;
    bool onDesktop = true;
    ASSERT_TRUE(OnMessageThread([&] {
      shows = counter.shows;
      onDesktop = window->isOnDesktop();
      window->removeComponentListener(&counter);
    }));
    EXPECT_EQ(shows, 0);
    EXPECT_FALSE(onDesktop);
    ASSERT_TRUE(OnMessageThread([&] { core.reset(); }));
  });
}

}  // namespace
