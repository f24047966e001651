// Whether a picture is on the X screen: every pixel of the picture with full alpha, placed with the
// picture's top left corner at an origin, equals the screen's pixel there. Each look reads the picture's
// rectangle of the root window once (MIT-SHM when the server offers it, else XGetImage).
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <cstdint>
#include <string>
#include <vector>

#include <juce_graphics/juce_graphics.h>

namespace qmz::benchmarks {

class PictureProbe {
 public:
  PictureProbe(Display* display, const juce::Image& picture, juce::Point<int> origin);
  ~PictureProbe();
  PictureProbe(const PictureProbe&) = delete;
  PictureProbe& operator=(const PictureProbe&) = delete;

  // False when the picture has no opaque pixel or lies outside the screen.
  bool IsUsable() const { return m_usable; }
  bool OnScreen();

 private:
  struct Pixel {
    int x;
    int y;
    uint32_t rgb;
  };

  Display* m_display;
  juce::Rectangle<int> m_area;
  std::vector<Pixel> m_opaque;
  XImage* m_shmImage = nullptr;
  XShmSegmentInfo m_shm{};
  bool m_usable = false;
};

}  // namespace qmz::benchmarks
