#include "user32/raw_keyboard.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <bitset>

#include "user32/key_map.h"
#include "user32/x_display.h"
#include "winstandin/winbase.h"

namespace winstandin::user32 {
namespace {

std::atomic<bool> g_scrollLockToggle{false};

// Which keys are down, for the Alt and Ctrl context of each event and the Scroll Lock count.
class KeyContext {
 public:
  // The message and flags of a press or release of `key` (X keycode `keycode`); updates the context.
  WPARAM Apply(unsigned keycode, const WindowsKey& key, bool release, DWORD* flags) {
    keycode &= 0xFF;
    const bool wasDown = m_down.test(keycode);
    if (!release && !wasDown && key.virtualKey == static_cast<DWORD>(VK_SCROLL)) {
      g_scrollLockToggle = !g_scrollLockToggle;
    }
    // Each event is seen with the context after it: an Alt press has Alt down, its release has not.
    if (release) {
      m_down.reset(keycode);
      m_alt.reset(keycode);
      m_ctrl.reset(keycode);
    } else {
      m_down.set(keycode);
      m_alt.set(keycode, key.virtualKey == static_cast<DWORD>(VK_LMENU) ||
                             key.virtualKey == static_cast<DWORD>(VK_RMENU));
      m_ctrl.set(keycode, key.virtualKey == static_cast<DWORD>(VK_LCONTROL) ||
                              key.virtualKey == static_cast<DWORD>(VK_RCONTROL));
    }
    const bool altDown = m_alt.any();
    const bool ctrlDown = m_ctrl.any();
    *flags = (key.extended ? LLKHF_EXTENDED : 0) | (release ? LLKHF_UP : 0) | (altDown ? LLKHF_ALTDOWN : 0);
    const bool system = (altDown || key.virtualKey == static_cast<DWORD>(VK_F10)) && !ctrlDown;
    if (release) return system ? WM_SYSKEYUP : WM_KEYUP;
    return system ? WM_SYSKEYDOWN : WM_KEYDOWN;
  }

 private:
  std::bitset<256> m_down;
  std::bitset<256> m_alt;
  std::bitset<256> m_ctrl;
};

}  // namespace

struct RawKeyboard::Connection {
  Display* display = nullptr;
  int xinputOpcode = 0;
  int stopFd = -1;

  ~Connection() {
    if (display != nullptr) XCloseDisplay(display);
    if (stopFd >= 0) ::close(stopFd);
  }
};

std::unique_ptr<RawKeyboard> RawKeyboard::Open(Sink sink, DWORD* error) {
  auto connection = std::make_unique<Connection>();
  connection->display = OpenDisplay();
  if (connection->display == nullptr) {
    *error = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  int event = 0;
  int errorBase = 0;
  int major = 2;
  int minor = 2;
  if (!XQueryExtension(connection->display, "XInputExtension", &connection->xinputOpcode, &event, &errorBase) ||
      XIQueryVersion(connection->display, &major, &minor) != Success || major < 2) {
    *error = ERROR_NOT_SUPPORTED;
    return nullptr;
  }
  unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(mask, XI_RawKeyPress);
  XISetMask(mask, XI_RawKeyRelease);
  XIEventMask eventMask{XIAllMasterDevices, static_cast<int>(sizeof(mask)), mask};
  XISelectEvents(connection->display, DefaultRootWindow(connection->display), &eventMask, 1);
  XSync(connection->display, False);
  connection->stopFd = ::eventfd(0, EFD_CLOEXEC);
  if (connection->stopFd < 0) {
    *error = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  return std::unique_ptr<RawKeyboard>(new RawKeyboard(std::move(connection), sink));
}

RawKeyboard::RawKeyboard(std::unique_ptr<Connection> connection, Sink sink)
    : m_connection(std::move(connection)), m_sink(sink), m_thread([this] { Read(); }) {}

RawKeyboard::~RawKeyboard() {
  const uint64_t one = 1;
  if (::write(m_connection->stopFd, &one, sizeof(one)) != sizeof(one)) {
    // An eventfd write of 1 fails only on counter overflow, which a single stop cannot reach.
  }
  m_thread.join();
}

void RawKeyboard::Read() {
  Display* display = m_connection->display;
  KeyContext context;
  for (;;) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      XGenericEventCookie* cookie = &event.xcookie;
      if (cookie->type != GenericEvent || cookie->extension != m_connection->xinputOpcode ||
          !XGetEventData(display, cookie)) {
        continue;
      }
      if (cookie->evtype == XI_RawKeyPress || cookie->evtype == XI_RawKeyRelease) {
        const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
        const unsigned keycode = static_cast<unsigned>(raw->detail);
        const WindowsKey key = MapKey(keycode, XkbKeycodeToKeysym(display, static_cast<KeyCode>(keycode), 0, 0));
        KBDLLHOOKSTRUCT hookEvent{};
        hookEvent.vkCode = key.virtualKey;
        hookEvent.scanCode = key.scanCode;
        hookEvent.time = GetTickCount();
        const WPARAM message = context.Apply(keycode, key, cookie->evtype == XI_RawKeyRelease, &hookEvent.flags);
        m_sink(this, message, hookEvent);
      }
      XFreeEventData(display, cookie);
    }
    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {m_connection->stopFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;  // the display went away
  }
}

bool CountedScrollLockToggle() { return g_scrollLockToggle; }

}  // namespace winstandin::user32
