// The agent's low-level keyboard hook: one process-wide callback, the hook procedure, and the manager
// whose life is the life of the installed hook.
#pragma once

#include <cstdint>
#include <functional>

#include "Platform/user_api.h"

namespace qmz {

// One low-level key event, as the hook procedure receives it.
struct KeyboardInfo {
  uint32_t virtual_key;
  uint32_t scan_code;
  uint32_t flags;
  uint32_t time;
  bool is_break;      // the key was released (LLKHF_UP)
  bool is_extension;  // an extended key (LLKHF_EXTENDED)
};

// Returns true to swallow the key: it goes neither to the next hook nor to the applications.
using KeyboardHookCallback = std::function<bool(const KeyboardInfo&)>;

// Replaces the process-wide keyboard callback. Set it on the thread that installs the hook, before Install.
void SetKeyboardHookCallback(KeyboardHookCallback callback);

// The hook procedure: Windows calls it on the installing thread for every key event of the desktop.
LRESULT CALLBACK LowLevelKeyboardProc(int code, WPARAM wParam, LPARAM lParam);

// Stands for the installed hook; the hook handle itself is process-wide.
class KeyboardHookManager {
 public:
  KeyboardHookManager();
  ~KeyboardHookManager();  // Uninstall
  KeyboardHookManager(const KeyboardHookManager&) = delete;
  KeyboardHookManager& operator=(const KeyboardHookManager&) = delete;

  // Installs the low-level keyboard hook for all threads of the desktop; null when that failed.
  HHOOK Install();

  // Removes the installed hook, if any; a second call does nothing.
  void Uninstall();
};

}  // namespace qmz
