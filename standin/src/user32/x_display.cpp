#include "user32/x_display.h"

#include <X11/Xlib.h>

#include <mutex>

namespace winstandin::user32 {

Display* OpenDisplay() {
  static std::once_flag threadsReady;
  std::call_once(threadsReady, [] { XInitThreads(); });
  return XOpenDisplay(nullptr);
}

}  // namespace winstandin::user32
