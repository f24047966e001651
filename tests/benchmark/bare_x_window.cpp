#include "bare_x_window.h"

#include <X11/Xutil.h>

namespace qmz::benchmarks {

BareXWindow::BareXWindow(juce::Rectangle<int> bounds, const juce::Image& picture, juce::Point<int> offset)
    : m_display(XOpenDisplay(nullptr)), m_offset(offset) {
  if (m_display == nullptr || !picture.isValid()) return;
  const int screen = DefaultScreen(m_display);
  const juce::Image::BitmapData bitmap(picture, juce::Image::BitmapData::readOnly);
  m_pixels.reserve(static_cast<size_t>(picture.getWidth() * picture.getHeight()));
  for (int y = 0; y < picture.getHeight(); ++y) {
    for (int x = 0; x < picture.getWidth(); ++x) m_pixels.push_back(bitmap.getPixelColour(x, y).getARGB() & 0xffffff);
  }
  m_image = XCreateImage(m_display, DefaultVisual(m_display, screen), static_cast<unsigned>(DefaultDepth(m_display, screen)),
                         ZPixmap, 0, reinterpret_cast<char*>(m_pixels.data()), static_cast<unsigned>(picture.getWidth()),
                         static_cast<unsigned>(picture.getHeight()), 32, picture.getWidth() * 4);
  if (m_image == nullptr) return;
  m_image->byte_order = LSBFirst;  // the vector holds native 32-bit words
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixmap = None;
  attributes.event_mask = ExposureMask;
  m_window = XCreateWindow(m_display, RootWindow(m_display, screen), bounds.getX(), bounds.getY(),
                           static_cast<unsigned>(bounds.getWidth()), static_cast<unsigned>(bounds.getHeight()), 0,
                           CopyFromParent, InputOutput, CopyFromParent,
                           CWOverrideRedirect | CWBackPixmap | CWEventMask, &attributes);
  m_gc = XCreateGC(m_display, m_window, 0, nullptr);
  XSync(m_display, False);
}

BareXWindow::~BareXWindow() {
  if (m_image != nullptr) {
    m_image->data = nullptr;  // the vector's
    XDestroyImage(m_image);
  }
  if (m_gc != nullptr) XFreeGC(m_display, m_gc);
  if (m_window != 0) XDestroyWindow(m_display, m_window);
  if (m_display != nullptr) XCloseDisplay(m_display);
}

void BareXWindow::Map() {
  XMapRaised(m_display, m_window);
  XFlush(m_display);
}

void BareXWindow::Unmap() {
  XUnmapWindow(m_display, m_window);
  XFlush(m_display);
}

void BareXWindow::Pump() {
  bool draw = false;
  while (XPending(m_display) > 0) {
    XEvent event;
    XNextEvent(m_display, &event);
    draw = draw || event.type == Expose;
  }
  if (!draw) return;
  XPutImage(m_display, m_window, m_gc, m_image, 0, 0, m_offset.x, m_offset.y, static_cast<unsigned>(m_image->width),
            static_cast<unsigned>(m_image->height));
  XFlush(m_display);
}

}  // namespace qmz::benchmarks
