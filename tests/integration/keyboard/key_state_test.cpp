// GetKeyState against the lock indicators of the display's keymap, without key presses.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "Platform/user_api.h"
#include "message_loop_runner.h"

// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>

namespace {

namespace fs = std::filesystem;
using keyboard_test::RunProgram;

bool Toggled(int vk) { return (GetKeyState(vk) & 1) != 0; }

// The display's keymap is saved at the start and put back at the end.
class KeyStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    ASSERT_NE(display, nullptr) << "these tests need an X display";
    m_hold = std::make_unique<keyboard_test::DisplayHold>();  // keeps the server from resetting between the steps
    ASSERT_TRUE(m_hold->IsOpen());
    m_display.reset(XOpenDisplay(nullptr));
    ASSERT_NE(m_display, nullptr);
    m_folder = fs::temp_directory_path() / ("keyboard_key_state_" + std::to_string(::getpid()));
    fs::create_directories(m_folder);
    ASSERT_TRUE(RunProgram({"xkbcomp", "-xkb", display, (m_folder / "saved.xkb").string()}));
    m_saved = true;
  }

  void TearDown() override {
    if (m_display) {
      XkbLockModifiers(m_display.get(), XkbUseCoreKbd, LockMask | Mod2Mask | Mod3Mask, 0);
      XSync(m_display.get(), False);
    }
    if (m_saved) {
      EXPECT_TRUE(RunProgram({"xkbcomp", "-w", "0", (m_folder / "saved.xkb").string(), std::getenv("DISPLAY")}));
    }
    std::error_code ignored;
    fs::remove_all(m_folder, ignored);
  }

  // Uploads the saved keymap with Scroll Lock in the modifier map (as Mod3), which gives its indicator a modifier.
  bool BindScrollLock() {
    std::ifstream in(m_folder / "saved.xkb");
    std::stringstream keymap;
    keymap << in.rdbuf();
    std::string text = keymap.str();
    const size_t symbols = text.find("xkb_symbols");
    const size_t end = symbols == std::string::npos ? symbols : text.find("\n};", symbols);
    if (end == std::string::npos) return false;
    text.insert(end, "\n    modifier_map Mod3 { <SCLK> };");
    std::ofstream(m_folder / "scroll.xkb") << text;
    return RunProgram({"xkbcomp", "-w", "0", (m_folder / "scroll.xkb").string(), std::getenv("DISPLAY")});
  }

  void Lock(unsigned modifiers, bool on) {
    XkbLockModifiers(m_display.get(), XkbUseCoreKbd, modifiers, on ? modifiers : 0);
    XSync(m_display.get(), False);
  }

  struct CloseDisplay {
    void operator()(Display* display) const { XCloseDisplay(display); }
  };
  std::unique_ptr<keyboard_test::DisplayHold> m_hold;
  std::unique_ptr<Display, CloseDisplay> m_display;
  fs::path m_folder;
  bool m_saved = false;
};

TEST_F(KeyStateTest, LockedModifiersShowAsToggledThroughTheirIndicators) {
  const struct {
    const char* what;
    unsigned modifier;
    int vk;
  } cases[] = {{"Caps Lock", LockMask, VK_CAPITAL}, {"Num Lock", Mod2Mask, VK_NUMLOCK}};
  for (const auto& lock : cases) {
    SCOPED_TRACE(lock.what);
    Lock(lock.modifier, false);
    EXPECT_FALSE(Toggled(lock.vk));
    Lock(lock.modifier, true);
    EXPECT_TRUE(Toggled(lock.vk));
    Lock(lock.modifier, false);
    EXPECT_FALSE(Toggled(lock.vk));
  }
}

TEST_F(KeyStateTest, ScrollLockUsesItsIndicatorOnlyWhenTheKeymapGivesItAModifier) {
  // The default keymap binds Scroll Lock to no modifier: its indicator cannot light, and a locked Mod3 is not it.
  const bool counted = Toggled(VK_SCROLL);
  Lock(Mod3Mask, true);
  EXPECT_EQ(Toggled(VK_SCROLL), counted);
  Lock(Mod3Mask, false);

  ASSERT_TRUE(BindScrollLock());
  EXPECT_FALSE(Toggled(VK_SCROLL));
  Lock(Mod3Mask, true);
  EXPECT_TRUE(Toggled(VK_SCROLL));
  Lock(Mod3Mask, false);
  EXPECT_FALSE(Toggled(VK_SCROLL));
}

}  // namespace
