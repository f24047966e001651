#include "PivaloAgent/Source/keyboard_hook.h"

#include <atomic>
#include <utility>

namespace qmz {
namespace {

KeyboardHookCallback g_keyboardCallback;

// Taken out by Uninstall, so that a handle is removed once even when the exit-event worker and the
// message thread both remove the hook.
std::atomic<HHOOK> g_hook{nullptr};

}  // namespace

void SetKeyboardHookCallback(KeyboardHookCallback callback) { g_keyboardCallback = std::move(callback); }

LRESULT CALLBACK LowLevelKeyboardProc(int code, WPARAM wParam, LPARAM lParam) {
  if (code >= 0 && g_keyboardCallback) {
    const auto* event = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lParam);
    const KeyboardInfo info{event->vkCode,
                            event->scanCode,
                            event->flags,
                            event->time,
                            (event->flags & LLKHF_UP) != 0,
                            (event->flags & LLKHF_EXTENDED) != 0};
    if (g_keyboardCallback(info)) return 1;
  }
  return CallNextHookEx(g_hook.load(), code, wParam, lParam);
}

KeyboardHookManager::KeyboardHookManager() = default;

KeyboardHookManager::~KeyboardHookManager() { Uninstall(); }

HHOOK KeyboardHookManager::Install() {
  const HHOOK hook = SetWindowsHookExW(WH_KEYBOARD_LL, &LowLevelKeyboardProc, nullptr, 0);
  g_hook = hook;
  return hook;
}

void KeyboardHookManager::Uninstall() {
  const HHOOK hook = g_hook.exchange(nullptr);
  if (hook != nullptr) UnhookWindowsHookEx(hook);
}

}  // namespace qmz
