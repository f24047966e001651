// GetKeyState: lock-key toggles from the locked modifiers of the display's keyboard. The indicators are
// not read: a keymap option (grp_led:caps, grp_led:num, grp_led:scroll) ties them to the layout instead.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <mutex>

#include "user32/raw_keyboard.h"
#include "user32/x_display.h"
#include "winstandin/winuser.h"

namespace {

struct LockState {
  unsigned int locked = 0;      // the locked real modifiers
  unsigned int numLock = 0;     // the real modifiers of the keys that give Num_Lock, 0 when none
  unsigned int scrollLock = 0;  // the same for Scroll_Lock
};

// The real modifiers that the modifier map gives the keys producing the keysym in any group or level.
unsigned int ModifiersOf(XkbDescPtr keymap, KeySym keysym) {
  unsigned int mask = 0;
  for (int key = keymap->min_key_code; key <= keymap->max_key_code; ++key) {
    const auto code = static_cast<KeyCode>(key);
    const int groups = XkbKeyNumGroups(keymap, code);
    const int levels = XkbKeyGroupsWidth(keymap, code);
    for (int group = 0; group < groups; ++group) {
      for (int level = 0; level < levels; ++level) {
        if (XkbKeySymEntry(keymap, code, level, group) == keysym) mask |= keymap->map->modmap[key];
      }
    }
  }
  return mask;
}

// One connection serves every caller, opened at first use and kept for the life of the process. A call
// asks the server for the keyboard's state only: the modifiers of the lock keys are read from the keymap
// at first use and again once the server has reported a new keymap or modifier map, which it does before
// its answer to a later state request, so a keymap loaded before a call counts in that call.
class LockReader {
 public:
  LockState Read() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_display == nullptr && !Open()) return {};
    XkbStateRec state{};
    if (XkbGetState(m_display, XkbUseCoreKbd, &state) != Success) return {};
    bool keymapChanged = false;
    for (XEvent event; XCheckTypedEvent(m_display, m_xkbEvent, &event);) keymapChanged = true;
    if ((keymapChanged || !m_keymapRead) && !ReadKeymap()) return {};
    LockState result = m_modifiers;
    result.locked = state.locked_mods;
    return result;
  }

 private:
  bool Open() {
    m_display = winstandin::user32::OpenDisplay();
    if (m_display == nullptr) return false;
    int opcode = 0;
    int error = 0;
    int major = XkbMajorVersion;
    int minor = XkbMinorVersion;
    constexpr unsigned int kChanges = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
    if (!XkbQueryExtension(m_display, &opcode, &m_xkbEvent, &error, &major, &minor) ||
        !XkbSelectEvents(m_display, XkbUseCoreKbd, kChanges, kChanges)) {
      XCloseDisplay(m_display);
      m_display = nullptr;
      return false;
    }
    return true;
  }

  bool ReadKeymap() {
    XkbDescPtr keymap = XkbGetMap(m_display, XkbKeySymsMask | XkbModifierMapMask, XkbUseCoreKbd);
    m_keymapRead = keymap != nullptr;
    if (keymap == nullptr) return false;
    m_modifiers.numLock = ModifiersOf(keymap, XK_Num_Lock);
    m_modifiers.scrollLock = ModifiersOf(keymap, XK_Scroll_Lock);
    XkbFreeKeyboard(keymap, 0, True);
    return true;
  }

  std::mutex m_mutex;
  Display* m_display = nullptr;
  int m_xkbEvent = 0;  // the type of every XKB event
  bool m_keymapRead = false;
  LockState m_modifiers;  // the lock keys' modifiers of the keymap last read
};

LockReader& Locks() {
  static LockReader* reader = new LockReader;  // stays for calls during process exit
  return *reader;
}

}  // namespace

SHORT WINAPI GetKeyState(int nVirtKey) {
  if (nVirtKey != VK_CAPITAL && nVirtKey != VK_NUMLOCK && nVirtKey != VK_SCROLL) return 0;
  const LockState locks = Locks().Read();
  bool toggled = false;
  if (nVirtKey == VK_CAPITAL) {
    toggled = (locks.locked & LockMask) != 0;
  } else if (nVirtKey == VK_NUMLOCK) {
    // Without a modifier for Num_Lock the keymap keeps no Num Lock state.
    toggled = (locks.locked & locks.numLock) != 0;
  } else if (locks.scrollLock != 0) {
    toggled = (locks.locked & locks.scrollLock) != 0;
  } else {
    // Keymaps seldom give Scroll_Lock a modifier: then the presses seen here tell its state.
    toggled = winstandin::user32::CountedScrollLockToggle();
  }
  return toggled ? 1 : 0;
}
