// Helpers of the OSD tests: the JUCE message loop on the test thread, test pictures, and the X screen.
#pragma once

#include <functional>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "PivaloAgent/Source/osd_type.h"
#include "support/temp_folder.h"

struct _XDisplay;

namespace osdtest {

// The expected picture file of every type that has one, written apart from the agent's picture table so
// that a wrong row in it shows.
struct TypeFile {
  qmz::OSDType type;
  const char* file;
};

inline constexpr TypeFile kTypeFiles[] = {
    {qmz::OSDType::FanNormal, "fan_normal.png"},       {qmz::OSDType::FanMax, "fan_max.png"},
    {qmz::OSDType::TouchpadOff, "touchpad_off.png"},   {qmz::OSDType::TouchpadOn, "touchpad_on.png"},
    {qmz::OSDType::FnLock, "fnlock.png"},              {qmz::OSDType::FnUnlock, "fn unlock.png"},
    {qmz::OSDType::CameraOn, "camera_on.png"},         {qmz::OSDType::CameraOff, "camera_off.png"},
    {qmz::OSDType::MicOff, "mic off.png"},             {qmz::OSDType::MicOn, "mic.png"},
    {qmz::OSDType::ModeTurbo, "turbo.png"},            {qmz::OSDType::ModeGame, "game.png"},
    {qmz::OSDType::ModeNormal, "normal.png"},          {qmz::OSDType::MediaPlayPause, "play_pause.png"},
    {qmz::OSDType::MediaStop, "stop.png"},             {qmz::OSDType::MediaPrev, "prev.png"},
    {qmz::OSDType::MediaNext, "next.png"},             {qmz::OSDType::NumLockOn, "NumLock_ON.png"},
    {qmz::OSDType::NumLockOff, "NumLock_OFF.png"},     {qmz::OSDType::CapsLockOn, "CapsLock_ON.png"},
    {qmz::OSDType::CapsLockOff, "CapsLock_OFF.png"},   {qmz::OSDType::ScrollLockOn, "ScrollLock_ON.png"},
    {qmz::OSDType::ScrollLockOff, "ScrollLock_OFF.png"},
};

// Makes X errors non-fatal, as JUCE does for its own applications (and not for a test program); call it
// before the first window is made.
void IgnoreXErrors();

// Runs the JUCE message loop on this thread until the condition holds; false when the deadline passed first.
bool PumpUntil(const std::function<bool()>& condition, int timeoutMs);

// PumpUntil with an X round trip on the display before each look, so that the test's view of the server
// is fresh.
bool PumpUntilSynced(_XDisplay* display, const std::function<bool()>& condition, int timeoutMs);

// Runs the JUCE message loop on this thread for the given time.
void PumpFor(int milliseconds);

// Milliseconds since some fixed point, for measuring spans.
double NowMs();

// A picture whose every pixel tells its own position: red = x mod 256, green = y mod 256, blue = a tag
// plus x / 256, so that a drawn copy reveals which part of which picture landed where.
juce::Image CodedPicture(int width, int height, juce::uint8 tag);

bool WritePng(const juce::Image& image, const juce::File& file);

// The pixels of the X screen (the root window) in a rectangle, as 0xRRGGBB.
struct ScreenArea {
  juce::Rectangle<int> area;
  std::vector<juce::uint32> pixels;
  juce::uint32 At(int x, int y) const {
    return pixels[static_cast<size_t>((y - area.getY()) * area.getWidth() + (x - area.getX()))];
  }
};

class Screen {
 public:
  Screen();  // opens its own connection to $DISPLAY
  ~Screen();
  bool IsOpen() const { return m_display != nullptr; }
  juce::Rectangle<int> Size() const;
  ScreenArea Grab(juce::Rectangle<int> area) const;
  // The whole screen as a PNG file, to look at.
  bool SavePng(const juce::File& file) const;

 private:
  void* m_display = nullptr;
};

// While it lives, the root window's background is a pattern in which no two nearby pixels are alike (and
// none is black), so that a window that covers more than its picture shows; black again afterwards.
class PatternedRoot {
 public:
  PatternedRoot();
  ~PatternedRoot();
  PatternedRoot(const PatternedRoot&) = delete;
  PatternedRoot& operator=(const PatternedRoot&) = delete;
  bool IsSet() const { return m_set; }

 private:
  void* m_display = nullptr;
  bool m_set = false;
};

// Pixels of the picture with full alpha that differ from the screen when the picture's top left corner
// lies at origin on the screen; *checked counts the pixels compared.
int OpaqueMismatches(const juce::Image& picture, juce::Point<int> origin, const ScreenArea& screen, int* checked);

// Pixels of the area that the picture (top left corner at origin) leaves fully transparent or does not
// reach and whose colour differs between the two grabs of that area.
int UncoveredChanges(const juce::Image& picture, juce::Point<int> origin, const ScreenArea& before,
                     const ScreenArea& after);

}  // namespace osdtest
