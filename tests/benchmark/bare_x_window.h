// The floor of the pixel latencies: a bare X client on a connection of its own with one borderless
// window that, once mapped, draws a picture into itself on each Expose with XPutImage.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <vector>

#include <juce_graphics/juce_graphics.h>

namespace qmz::benchmarks {

class BareXWindow {
 public:
  // The window at the bounds on the screen; the picture's top left corner at the offset inside it.
  BareXWindow(juce::Rectangle<int> bounds, const juce::Image& picture, juce::Point<int> offset);
  ~BareXWindow();
  BareXWindow(const BareXWindow&) = delete;
  BareXWindow& operator=(const BareXWindow&) = delete;

  bool IsOpen() const { return m_window != 0; }
  void Map();
  void Unmap();
  // Handles the events that have arrived: an Expose draws the picture.
  void Pump();

 private:
  Display* m_display = nullptr;
  Window m_window = 0;
  GC m_gc = nullptr;
  std::vector<uint32_t> m_pixels;
  XImage* m_image = nullptr;
  juce::Point<int> m_offset;
};

}  // namespace qmz::benchmarks
