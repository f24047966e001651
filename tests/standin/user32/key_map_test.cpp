// X keys as Windows low-level key events: virtual-key code from the symbol, scan code from the key's place.
#include <gtest/gtest.h>

#include <X11/X.h>
#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include "user32/key_map.h"

namespace {

using winstandin::user32::MapKey;

TEST(KeyMap, KeysReadAsWindowsReportsThem) {
  const struct {
    const char* what;
    unsigned keycode;  // evdev: Linux key code + 8
    unsigned long keysym;
    DWORD vk;
    DWORD scanCode;
    bool extended;
  } cases[] = {
      {"Escape", 9, XK_Escape, 0x1B, 0x01, false},
      {"q", 24, XK_q, 'Q', 0x10, false},
      {"Q shifted", 24, XK_Q, 'Q', 0x10, false},
      {"0", 19, XK_0, '0', 0x0B, false},
      {"F12", 96, XK_F12, 0x7B, 0x58, false},
      {"Caps Lock", 66, XK_Caps_Lock, 0x14, 0x3A, false},
      {"Num Lock, extended as Windows gives it", 77, XK_Num_Lock, 0x90, 0x45, true},
      {"Scroll Lock", 78, XK_Scroll_Lock, 0x91, 0x46, false},
      {"Pause, not extended", 127, XK_Pause, 0x13, 0x45, false},
      {"Print Screen", 107, XK_Print, 0x2C, 0x37, true},
      {"keypad 7 without Num Lock", 79, XK_KP_Home, 0x24, 0x47, false},
      {"keypad 7 with Num Lock", 79, XK_KP_7, 0x67, 0x47, false},
      {"Home", 110, XK_Home, 0x24, 0x47, true},
      {"keypad /", 106, XK_KP_Divide, 0x6F, 0x35, true},
      {"keypad Enter", 104, XK_KP_Enter, 0x0D, 0x1C, true},
      {"right Alt", 108, XK_Alt_R, 0xA5, 0x38, true},
      {"left Windows key", 133, XK_Super_L, 0x5B, 0x5B, true},
      {"Menu", 135, XK_Menu, 0x5D, 0x5D, true},
      {"volume up", 123, XF86XK_AudioRaiseVolume, 0xAF, 0x30, true},
      {"next track", 171, XF86XK_AudioNext, 0xB0, 0x19, true},
      {"play/pause", 172, XF86XK_AudioPlay, 0xB3, 0x22, true},
      {"pause symbol of the play key", 172, XF86XK_AudioPause, 0xB3, 0x22, true},
      {"previous track", 173, XF86XK_AudioPrev, 0xB1, 0x10, true},
      {"stop", 174, XF86XK_AudioStop, 0xB2, 0x24, true},
      {"102nd key", 94, XK_less, 0xE2, 0x56, false},
      {"a key without a virtual-key code", 180, XF86XK_HomePage, 0xFF, 0, false},
      {"a key without a symbol", 255, NoSymbol, 0xFF, 0, false},
      {"a code below the evdev range", 3, XK_a, 'A', 0, false},
  };
  for (const auto& key : cases) {
    SCOPED_TRACE(key.what);
    const winstandin::user32::WindowsKey mapped = MapKey(key.keycode, key.keysym);
    EXPECT_EQ(mapped.virtualKey, key.vk);
    EXPECT_EQ(mapped.scanCode, key.scanCode);
    EXPECT_EQ(mapped.extended, key.extended);
  }
}

}  // namespace
