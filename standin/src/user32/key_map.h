// How an X key event reads as a Windows low-level key event.
#pragma once

#include "winstandin/winuser.h"

namespace winstandin::user32 {

struct WindowsKey {
  DWORD virtualKey;  // from the key's symbol: what the key means in the layout
  DWORD scanCode;    // from the key's code: where the key sits (scan code set 1)
  bool extended;     // the E0-prefixed keys, and Num Lock, which Windows reports as extended
};

// vkCode Windows gives a key that has no virtual-key code.
constexpr DWORD kNoVirtualKey = 0xFF;

// keycode: the evdev X keycode (Linux key code + 8); keysym: its symbol at group 1, level 1.
WindowsKey MapKey(unsigned keycode, unsigned long keysym);

}  // namespace winstandin::user32
