// JUCE's X11 window system (its display and its count of unconfirmed paints) comes with the X headers.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "Platform/window_alpha.h"

#if defined(_WIN32)

namespace qmz {

// A layered window shows its per-pixel alpha by itself.
void ApplyDesktopWindowAlpha(juce::Component&, const juce::Image&, juce::Point<int>) {}

void PaintDesktopWindowNow(juce::Component& window) {
  if (auto* peer = window.getPeer()) peer->performAnyPendingRepaintsNow();
}

// JUCE shows its windows with SW_SHOWNA and raises them with SWP_NOACTIVATE; nothing moves them.
void KeepDesktopWindowFromManager(juce::Component&) {}

}  // namespace qmz

#else

#include <string>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

namespace qmz {

namespace {

// JUCE's own connection to the display, where it has the shape extension: requests on it reach the server
// in the order of JUCE's own, so a window is shaped before JUCE maps and draws it. Message thread only,
// under JUCE's X lock.
Display* WindowDisplay() {
  Display* display = juce::XWindowSystem::getInstance()->getDisplay();
  int event = 0;
  int error = 0;
  return display != nullptr && XShapeQueryExtension(display, &event, &error) ? display : nullptr;
}

// The X window of a component on the desktop and the connection to change it with; false without them.
bool NativeWindow(juce::Component& window, Display** display, ::Window* xwindow) {
  auto* peer = window.getPeer();
  *display = WindowDisplay();
  if (peer == nullptr || *display == nullptr) return false;
  *xwindow = static_cast<::Window>(reinterpret_cast<juce::pointer_sized_uint>(peer->getNativeHandle()));
  return true;
}

// A compositing manager owns the selection _NET_WM_CM_S<screen> while it runs.
bool CompositorRuns(Display* display) {
  const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display));
  return XGetSelectionOwner(display, XInternAtom(display, name.c_str(), False)) != 0;
}

// The pixels of the image with at least the given alpha, as one rectangle per run of a row (which is the
// y-x banded order).
std::vector<XRectangle> PixelsWithAlpha(const juce::Image& image, juce::uint8 minimum) {
  std::vector<XRectangle> rectangles;
  if (!image.isValid()) return rectangles;
  const juce::Image::BitmapData pixels(image, juce::Image::BitmapData::readOnly);
  for (int y = 0; y < pixels.height; ++y) {
    const auto* row = reinterpret_cast<const juce::PixelARGB*>(pixels.getLinePointer(y));
    int x = 0;
    while (x < pixels.width) {
      while (x < pixels.width && row[x].getAlpha() < minimum) ++x;
      const int start = x;
      while (x < pixels.width && row[x].getAlpha() >= minimum) ++x;
      if (x > start) {
        rectangles.push_back({static_cast<short>(start), static_cast<short>(y), static_cast<unsigned short>(x - start),
                              1});
      }
    }
  }
  return rectangles;
}

void SetShape(Display* display, ::Window xwindow, int kind, juce::Point<int> offset, std::vector<XRectangle> rectangles) {
  XShapeCombineRectangles(display, xwindow, kind, offset.x, offset.y, rectangles.data(),
                          static_cast<int>(rectangles.size()), ShapeSet, YXBanded);
}

// The picture's pixels in the window's device pixels: without a compositor the window shows those at least
// half opaque; with one it shows every pixel blended. Either way the mouse passes through the fully
// transparent ones. The picture's own pixels, not a paint of the component: a fresh paint of it takes longer
// than the rest of the show.
void ShapeToPicture(juce::Component& window, const juce::Image& picture, juce::Point<int> position, Display* display,
                    ::Window xwindow) {
  const auto scale = static_cast<float>(window.getPeer()->getPlatformScaleFactor());
  const auto offset = (position.toFloat() * scale).roundToInt();
  juce::Image pixels = picture.isValid() ? picture.convertedToFormat(juce::Image::ARGB) : juce::Image();
  if (pixels.isValid() && scale != 1.0f) {
    pixels = pixels.rescaled(juce::roundToInt(static_cast<float>(pixels.getWidth()) * scale),
                             juce::roundToInt(static_cast<float>(pixels.getHeight()) * scale));
  }
  if (CompositorRuns(display)) {
    XShapeCombineMask(display, xwindow, ShapeBounding, 0, 0, 0 /* None: the window's own rectangle */, ShapeSet);
  } else {
    SetShape(display, xwindow, ShapeBounding, offset, PixelsWithAlpha(pixels, 128));
  }
  SetShape(display, xwindow, ShapeInput, offset, PixelsWithAlpha(pixels, 1));
}

}  // namespace

void ApplyDesktopWindowAlpha(juce::Component& window, const juce::Image& picture, juce::Point<int> position) {
  const juce::XWindowSystemUtilities::ScopedXLock lock;
  Display* display = nullptr;
  ::Window xwindow = 0;
  if (!NativeWindow(window, &display, &xwindow)) return;
  const float alpha = window.getAlpha();

  const Atom opacity = XInternAtom(display, "_NET_WM_WINDOW_OPACITY", False);
  if (alpha >= 1.0f) {
    XDeleteProperty(display, xwindow, opacity);
    // A picture begins: above every other window when it maps, as a topmost window is.
    XRaiseWindow(display, xwindow);
  } else {
    const unsigned long value = static_cast<unsigned long>(static_cast<double>(alpha) * 0xffffffffu);
    XChangeProperty(display, xwindow, opacity, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&value), 1);
  }

  if (alpha <= 0.0f) {
    SetShape(display, xwindow, ShapeBounding, {}, {});
  } else if (alpha >= 1.0f) {
    ShapeToPicture(window, picture, position, display, xwindow);
  }
  XFlush(display);
}

void PaintDesktopWindowNow(juce::Component& window) {
  auto* peer = window.getPeer();
  if (peer == nullptr) return;
  auto* system = juce::XWindowSystem::getInstance();
  const auto handle = static_cast<::Window>(reinterpret_cast<juce::pointer_sized_uint>(peer->getNativeHandle()));
  // The server's confirmations that have come in already are read without a round trip.
  system->processPendingPaintsForWindow(handle);
  if (system->getNumPaintsPendingForWindow(handle) > 0) {
    {
      // Once the server has answered, its confirmation of every earlier paint has arrived.
      const juce::XWindowSystemUtilities::ScopedXLock lock;
      XSync(system->getDisplay(), False);
    }
    system->processPendingPaintsForWindow(handle);
  }
  peer->performAnyPendingRepaintsNow();
  // The map and the picture go out now, not when the loop next looks at the connection.
  const juce::XWindowSystemUtilities::ScopedXLock lock;
  XFlush(system->getDisplay());
}

void KeepDesktopWindowFromManager(juce::Component& window) {
  const juce::XWindowSystemUtilities::ScopedXLock lock;
  Display* display = nullptr;
  ::Window xwindow = 0;
  if (!NativeWindow(window, &display, &xwindow)) return;
  // Takes effect at the next map: the window is still hidden here.
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  XChangeWindowAttributes(display, xwindow, CWOverrideRedirect, &attributes);
  XFlush(display);
}

}  // namespace qmz

#endif
