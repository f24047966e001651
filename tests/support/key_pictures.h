// The media and lock keys that the agent shows pictures for, as the tests press them with xdotool, and the
// picture each press shows: a lock key's picture follows its toggle state, which each press flips.
#pragma once

#include <map>

namespace agente2e {

struct KeyPress {
  const char* key;  // the xdotool key name
  int virtualKey;   // a lock key's code, 0 for a media key
  const char* file;
  const char* offFile;  // a lock key's picture when it is toggled off
};

// Every media key, then each lock key twice; each picture differs from the one before it.
extern const KeyPress kKeyPresses[10];

class KeyPictures {
 public:
  // Reads the toggle state of each lock key now (a Scroll Lock without an indicator in the keymap starts
  // off and is counted by the agent's own hook).
  KeyPictures();
  // The picture that the press shows; a lock key's toggle state flips.
  const char* Press(const KeyPress& press);

 private:
  std::map<int, bool> m_toggled;
};

}  // namespace agente2e
