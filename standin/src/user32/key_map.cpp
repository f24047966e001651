#include "user32/key_map.h"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

namespace winstandin::user32 {
namespace {

struct ScanCode {
  DWORD code;
  bool extended;
};

// Linux key codes whose set-1 scan code differs from the key code, or that carry the extended flag.
ScanCode ScanCodeOf(unsigned linuxCode) {
  switch (linuxCode) {
    case 69: return {0x45, true};   // Num Lock
    case 96: return {0x1C, true};   // keypad Enter
    case 97: return {0x1D, true};   // right Ctrl
    case 98: return {0x35, true};   // keypad /
    case 99: return {0x37, true};   // Print Screen
    case 100: return {0x38, true};  // right Alt
    case 102: return {0x47, true};  // Home
    case 103: return {0x48, true};  // Up
    case 104: return {0x49, true};  // Page Up
    case 105: return {0x4B, true};  // Left
    case 106: return {0x4D, true};  // Right
    case 107: return {0x4F, true};  // End
    case 108: return {0x50, true};  // Down
    case 109: return {0x51, true};  // Page Down
    case 110: return {0x52, true};  // Insert
    case 111: return {0x53, true};  // Delete
    case 113: return {0x20, true};  // Mute
    case 114: return {0x2E, true};  // Volume Down
    case 115: return {0x30, true};  // Volume Up
    case 119: return {0x45, false};  // Pause
    case 125: return {0x5B, true};  // left Windows key
    case 126: return {0x5C, true};  // right Windows key
    case 127: return {0x5D, true};  // Menu
    case 163: return {0x19, true};  // next track
    case 164: return {0x22, true};  // play/pause
    case 165: return {0x10, true};  // previous track
    case 166: return {0x24, true};  // stop
    default: break;
  }
  // Below 89 the Linux key codes are the set-1 scan codes themselves.
  if (linuxCode > 0 && linuxCode < 89) return {linuxCode, false};
  return {0, false};
}

DWORD VirtualKeyOf(unsigned long keysym) {
  if (keysym >= XK_a && keysym <= XK_z) return 'A' + static_cast<DWORD>(keysym - XK_a);
  if (keysym >= XK_A && keysym <= XK_Z) return 'A' + static_cast<DWORD>(keysym - XK_A);
  if (keysym >= XK_0 && keysym <= XK_9) return '0' + static_cast<DWORD>(keysym - XK_0);
  if (keysym >= XK_F1 && keysym <= XK_F12) return VK_F1 + static_cast<DWORD>(keysym - XK_F1);
  if (keysym >= XK_KP_0 && keysym <= XK_KP_9) return VK_NUMPAD0 + static_cast<DWORD>(keysym - XK_KP_0);
  switch (keysym) {
    case XK_BackSpace: return VK_BACK;
    case XK_Tab: case XK_ISO_Left_Tab: return VK_TAB;
    case XK_Return: case XK_KP_Enter: return VK_RETURN;
    case XK_Pause: return VK_PAUSE;
    case XK_Caps_Lock: return VK_CAPITAL;
    case XK_Escape: return VK_ESCAPE;
    case XK_space: return VK_SPACE;
    case XK_Prior: case XK_KP_Prior: return VK_PRIOR;
    case XK_Next: case XK_KP_Next: return VK_NEXT;
    case XK_End: case XK_KP_End: return VK_END;
    case XK_Home: case XK_KP_Home: return VK_HOME;
    case XK_Left: case XK_KP_Left: return VK_LEFT;
    case XK_Up: case XK_KP_Up: return VK_UP;
    case XK_Right: case XK_KP_Right: return VK_RIGHT;
    case XK_Down: case XK_KP_Down: return VK_DOWN;
    case XK_KP_Begin: return VK_CLEAR;
    case XK_Print: return VK_SNAPSHOT;
    case XK_Insert: case XK_KP_Insert: return VK_INSERT;
    case XK_Delete: case XK_KP_Delete: return VK_DELETE;
    case XK_Super_L: return VK_LWIN;
    case XK_Super_R: return VK_RWIN;
    case XK_Menu: return VK_APPS;
    case XK_KP_Multiply: return VK_MULTIPLY;
    case XK_KP_Add: return VK_ADD;
    case XK_KP_Subtract: return VK_SUBTRACT;
    case XK_KP_Decimal: return VK_DECIMAL;
    case XK_KP_Divide: return VK_DIVIDE;
    case XK_Num_Lock: return VK_NUMLOCK;
    case XK_Scroll_Lock: return VK_SCROLL;
    case XK_Shift_L: return VK_LSHIFT;
    case XK_Shift_R: return VK_RSHIFT;
    case XK_Control_L: return VK_LCONTROL;
    case XK_Control_R: return VK_RCONTROL;
    case XK_Alt_L: case XK_Meta_L: return VK_LMENU;
    case XK_Alt_R: case XK_Meta_R: case XK_ISO_Level3_Shift: return VK_RMENU;
    case XF86XK_AudioMute: return VK_VOLUME_MUTE;
    case XF86XK_AudioLowerVolume: return VK_VOLUME_DOWN;
    case XF86XK_AudioRaiseVolume: return VK_VOLUME_UP;
    case XF86XK_AudioNext: return VK_MEDIA_NEXT_TRACK;
    case XF86XK_AudioPrev: return VK_MEDIA_PREV_TRACK;
    case XF86XK_AudioStop: return VK_MEDIA_STOP;
    case XF86XK_AudioPlay: case XF86XK_AudioPause: return VK_MEDIA_PLAY_PAUSE;
    case XK_semicolon: return VK_OEM_1;
    case XK_equal: return VK_OEM_PLUS;
    case XK_comma: return VK_OEM_COMMA;
    case XK_minus: return VK_OEM_MINUS;
    case XK_period: return VK_OEM_PERIOD;
    case XK_slash: return VK_OEM_2;
    case XK_grave: return VK_OEM_3;
    case XK_bracketleft: return VK_OEM_4;
    case XK_backslash: return VK_OEM_5;
    case XK_bracketright: return VK_OEM_6;
    case XK_apostrophe: return VK_OEM_7;
    case XK_less: return VK_OEM_102;
    default: return kNoVirtualKey;
  }
}

}  // namespace

WindowsKey MapKey(unsigned keycode, unsigned long keysym) {
  const ScanCode scan = keycode >= 8 ? ScanCodeOf(keycode - 8) : ScanCode{0, false};
  return {VirtualKeyOf(keysym), scan.code, scan.extended};
}

}  // namespace winstandin::user32
