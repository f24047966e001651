// The raw key events of the X display, read on a thread of their own and turned into low-level key events.
#pragma once

#include <memory>
#include <thread>

#include "winstandin/winuser.h"

namespace winstandin::user32 {

class RawKeyboard {
 public:
  // Called on the reader thread for every key event, in the order of the display.
  using Sink = void (*)(const RawKeyboard* source, WPARAM message, const KBDLLHOOKSTRUCT& event);

  // Watches $DISPLAY; null with a Windows error code in *error when the display or its XInput 2 is missing.
  static std::unique_ptr<RawKeyboard> Open(Sink sink, DWORD* error);

  // Stops the reader thread and joins it: no sink call runs after this returns.
  ~RawKeyboard();
  RawKeyboard(const RawKeyboard&) = delete;
  RawKeyboard& operator=(const RawKeyboard&) = delete;

 private:
  struct Connection;
  RawKeyboard(std::unique_ptr<Connection> connection, Sink sink);
  void Read();

  std::unique_ptr<Connection> m_connection;
  Sink m_sink;
  std::thread m_thread;
};

// The Scroll Lock toggle counted from the presses the readers of this process have seen.
bool CountedScrollLockToggle();

}  // namespace winstandin::user32
