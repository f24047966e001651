// GetKeyState: lock-key toggles from the XKB indicators of the display.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <mutex>

#include "user32/raw_keyboard.h"
#include "user32/x_display.h"
#include "winstandin/winuser.h"

namespace {

struct Indicator {
  bool found = false;
  bool lit = false;
  bool working = false;  // bound to a real modifier, group or control, so that it can light
};

// One connection serves every caller, opened at first use and kept for the life of the process.
class IndicatorReader {
 public:
  Indicator Read(const char* name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_display == nullptr) m_display = winstandin::user32::OpenDisplay();
    if (m_display == nullptr) return {};
    int index = 0;
    Bool lit = False;
    Bool real = False;
    XkbIndicatorMapRec map{};
    Indicator result;
    result.found = XkbGetNamedIndicator(m_display, XInternAtom(m_display, name, False), &index, &lit, &map, &real);
    result.lit = result.found && lit;
    result.working = result.found && (map.mods.mask != 0 || map.groups != 0 || map.ctrls != 0);
    return result;
  }

 private:
  std::mutex m_mutex;
  Display* m_display = nullptr;
};

IndicatorReader& Indicators() {
  static IndicatorReader* reader = new IndicatorReader;  // stays for calls during process exit
  return *reader;
}

}  // namespace

SHORT WINAPI GetKeyState(int nVirtKey) {
  bool toggled = false;
  if (nVirtKey == VK_CAPITAL) {
    toggled = Indicators().Read("Caps Lock").lit;
  } else if (nVirtKey == VK_NUMLOCK) {
    toggled = Indicators().Read("Num Lock").lit;
  } else if (nVirtKey == VK_SCROLL) {
    const Indicator scroll = Indicators().Read("Scroll Lock");
    toggled = scroll.working ? scroll.lit : winstandin::user32::CountedScrollLockToggle();
  }
  return toggled ? 1 : 0;
}
