#include "support/key_pictures.h"

#include "Platform/user_api.h"

namespace agente2e {

const KeyPress kKeyPresses[10] = {
    {"XF86AudioNext", 0, "next.png", nullptr},
    {"XF86AudioPrev", 0, "prev.png", nullptr},
    {"XF86AudioStop", 0, "stop.png", nullptr},
    {"XF86AudioPlay", 0, "play_pause.png", nullptr},
    {"Caps_Lock", 20, "CapsLock_ON.png", "CapsLock_OFF.png"},
    {"Caps_Lock", 20, "CapsLock_ON.png", "CapsLock_OFF.png"},
    {"Num_Lock", 144, "NumLock_ON.png", "NumLock_OFF.png"},
    {"Num_Lock", 144, "NumLock_ON.png", "NumLock_OFF.png"},
    {"Scroll_Lock", 145, "ScrollLock_ON.png", "ScrollLock_OFF.png"},
    {"Scroll_Lock", 145, "ScrollLock_ON.png", "ScrollLock_OFF.png"},
};

KeyPictures::KeyPictures() {
  for (const auto& press : kKeyPresses) {
    if (press.virtualKey != 0 && m_toggled.count(press.virtualKey) == 0) {
      m_toggled[press.virtualKey] = (GetKeyState(press.virtualKey) & 1) != 0;
    }
  }
}

const char* KeyPictures::Press(const KeyPress& press) {
  if (press.virtualKey == 0) return press.file;
  const bool on = !m_toggled[press.virtualKey];
  m_toggled[press.virtualKey] = on;
  return on ? press.file : press.offFile;
}

}  // namespace agente2e
