// GetKeyState against the lock indicators of the display's keymap, without key presses.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "Platform/user_api.h"
#include "support/message_loop_runner.h"
#include "support/temp_folder.h"

// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>

namespace {

using keyboard_test::RunProgram;

bool Toggled(int vk) { return (GetKeyState(vk) & 1) != 0; }

// The display's keymap is saved at the start and put back at the end.
class KeyStateTest : public keyboard_test::DisplayTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    if (HasFatalFailure()) return;
    const char* display = std::getenv("DISPLAY");
    m_display.reset(XOpenDisplay(nullptr));
    ASSERT_NE(m_display, nullptr);
    ASSERT_TRUE(RunProgram({"xkbcomp", "-xkb", display, (m_folder.Path() / "saved.xkb").string()}));
    m_saved = true;
  }

  void TearDown() override {
    if (m_display) {
      XkbLockModifiers(m_display.get(), XkbUseCoreKbd, LockMask | Mod2Mask | Mod3Mask, 0);
      XSync(m_display.get(), False);
    }
    if (m_saved) {
      EXPECT_TRUE(RunProgram({"xkbcomp", "-w", "0", (m_folder.Path() / "saved.xkb").string(), std::getenv("DISPLAY")}));
    }
  }

  // Uploads the saved keymap with Scroll Lock in the modifier map (as Mod3), which gives its indicator a modifier.
  bool BindScrollLock() {
    std::ifstream in(m_folder.Path() / "saved.xkb");
    std::stringstream keymap;
    keymap << in.rdbuf();
    std::string text = keymap.str();
    const size_t symbols = text.find("xkb_symbols");
    const size_t end = symbols == std::string::npos ? symbols : text.find("\n};", symbols);
    if (end == std::string::npos) return false;
    text.insert(end, "\n    modifier_map Mod3 { <SCLK> };");
    std::ofstream(m_folder.Path() / "scroll.xkb") << text;
    return RunProgram({"xkbcomp", "-w", "0", (m_folder.Path() / "scroll.xkb").string(), std::getenv("DISPLAY")});
  }

  void Lock(unsigned modifiers, bool on) {
    XkbLockModifiers(m_display.get(), XkbUseCoreKbd, modifiers, on ? modifiers : 0);
    XSync(m_display.get(), False);
  }

  void LockGroup(unsigned group) {
    XkbLockGroup(m_display.get(), XkbUseCoreKbd, group);
    XSync(m_display.get(), False);
  }

  // The indicator of that name is lit.
  bool IndicatorLit(const char* name) {
    Bool lit = False;
    return XkbGetNamedIndicator(m_display.get(), XInternAtom(m_display.get(), name, False), nullptr, &lit, nullptr,
                                nullptr) &&
           lit;
  }

  struct CloseDisplay {
    void operator()(Display* display) const { XCloseDisplay(display); }
  };
  std::unique_ptr<Display, CloseDisplay> m_display;
  qmz::testing::TempFolder m_folder{"keyboard_key_state"};
  bool m_saved = false;
};

TEST_F(KeyStateTest, LockedModifiersShowAsToggled) {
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

TEST_F(KeyStateTest, ScrollLockUsesItsModifierOnlyWhenTheKeymapGivesItOne) {
  // The default keymap binds Scroll Lock to no modifier: a locked Mod3 is not it.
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

TEST_F(KeyStateTest, AnIndicatorTiedToTheLayoutIsNotTheLockState) {
  // grp_led:NAME lights the NAME indicator for the second layout instead of its lock.
  const struct {
    const char* option;
    const char* indicator;
    unsigned modifier;  // 0: the keymap gives the key no modifier
    int vk;
  } cases[] = {
      {"grp_led:caps", "Caps Lock", LockMask, VK_CAPITAL},
      {"grp_led:num", "Num Lock", Mod2Mask, VK_NUMLOCK},
      {"grp_led:scroll", "Scroll Lock", 0, VK_SCROLL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    ASSERT_TRUE(RunProgram({"setxkbmap", "-layout", "us,de", "-option", "", "-option", c.option}));
    const bool counted = Toggled(VK_SCROLL);
    LockGroup(1);
    ASSERT_TRUE(IndicatorLit(c.indicator)) << "the option ties the indicator to the layout";
    if (c.modifier == 0) {
      EXPECT_EQ(counted, Toggled(c.vk));
    } else {
      EXPECT_FALSE(Toggled(c.vk));
      Lock(c.modifier, true);
      EXPECT_TRUE(Toggled(c.vk));
      LockGroup(0);
      ASSERT_FALSE(IndicatorLit(c.indicator));
      EXPECT_TRUE(Toggled(c.vk));
      Lock(c.modifier, false);
      EXPECT_FALSE(Toggled(c.vk));
    }
    LockGroup(0);
  }
}

}  // namespace
