// PivaloAgent.exe under Wine: keys that another process sends (SendInput) reach the agent's low-level
// keyboard hook, and each media and lock key shows its own picture, told apart from the other 22 by its
// pixels. Under Wine without a compositor the window stays on the screen after its fade, so each press
// is followed until its picture replaces the one before.
#include <gtest/gtest.h>

#include <vector>

#include "program_test_support.h"
#include "screen_pictures.h"

namespace {

using qmz::testing::Describe;
using qmz::testing::PictureOnScreen;
using qmz::testing::WaitForPictureOnScreen;

struct KeyCase {
  WORD virtualKey;
  bool extended;        // Num Lock and the media keys come with the extended flag, as from a keyboard
  const char* file;     // the picture (a lock key's once it is toggled on)
  const char* offFile;  // a lock key's picture once it is toggled off
};

// The press of a key and its release, sent to the desktop's input as a keyboard sends them.
bool PressKey(const KeyCase& key) {
  INPUT inputs[2] = {};
  for (INPUT& input : inputs) {
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = key.virtualKey;
    input.ki.wScan = static_cast<WORD>(MapVirtualKeyW(key.virtualKey, MAPVK_VK_TO_VSC));
    input.ki.dwFlags = key.extended ? KEYEVENTF_EXTENDEDKEY : 0;
  }
  inputs[1].ki.dwFlags |= KEYEVENTF_KEYUP;
  return SendInput(2, inputs, sizeof(INPUT)) == 2;
}

// The lock key's toggle state as this thread reads it (under Wine, with no keyboard input of its own, the
// desktop's: each press flips it).
bool Toggled(WORD virtualKey) { return (GetKeyState(virtualKey) & 1) != 0; }

TEST(WindowsAgentKeysTest, EachMediaAndLockKeyFromAnotherProcessShowsItsOwnPicture) {
  qmz::testing::ChildProcess agent(qmz::testing::InstallFolder().getChildFile("PivaloAgent.exe"), L"");
  ASSERT_TRUE(agent.Started()) << GetLastError();
  struct Quit {
    qmz::testing::ChildProcess& agent;
    ~Quit() {
      EXPECT_TRUE(qmz::testing::SetAgentExitEvent(agent.Id()));
      EXPECT_EQ(0u, agent.WaitForExit(15000));
    }
  } quit{agent};

  // Until the agent's hook is in, a key shows nothing: the first key is sent again until its picture shows.
  const KeyCase playPause{VK_MEDIA_PLAY_PAUSE, true, "play_pause.png", nullptr};
  HWND osd = nullptr;
  for (int i = 0; i < 60 && osd == nullptr; ++i) {
    ASSERT_TRUE(PressKey(playPause)) << GetLastError();
    Sleep(500);
    osd = qmz::testing::VisibleWindowOf(agent.Id());
  }
  ASSERT_NE(nullptr, osd) << "no picture shown";
  std::vector<PictureOnScreen> seen;
  ASSERT_TRUE(WaitForPictureOnScreen(osd, playPause.file, 5000, &seen)) << Describe(seen);
  ASSERT_EQ(23u, seen.size()) << "pictures in the Assets folder";

  // Each lock key twice (on, then off again, from the state it had), with a media key between them, so
  // that every picture differs from the one before it.
  const KeyCase keys[] = {
      {VK_CAPITAL, false, "CapsLock_ON.png", "CapsLock_OFF.png"},
      {VK_NUMLOCK, true, "NumLock_ON.png", "NumLock_OFF.png"},
      {VK_SCROLL, false, "ScrollLock_ON.png", "ScrollLock_OFF.png"},
      {VK_MEDIA_NEXT_TRACK, true, "next.png", nullptr},
      {VK_CAPITAL, false, "CapsLock_ON.png", "CapsLock_OFF.png"},
      {VK_NUMLOCK, true, "NumLock_ON.png", "NumLock_OFF.png"},
      {VK_SCROLL, false, "ScrollLock_ON.png", "ScrollLock_OFF.png"},
  };
  for (const KeyCase& key : keys) {
    const bool lock = key.offFile != nullptr;
    const bool wasOn = lock && Toggled(key.virtualKey);
    ASSERT_TRUE(PressKey(key)) << GetLastError();
    const char* expected = lock && wasOn ? key.offFile : key.file;
    EXPECT_TRUE(WaitForPictureOnScreen(osd, expected, 5000, &seen)) << expected << ": " << Describe(seen);
    if (lock) {
      EXPECT_NE(wasOn, Toggled(key.virtualKey)) << key.file;
    }
  }
}

}  // namespace
