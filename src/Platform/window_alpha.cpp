#include "Platform/window_alpha.h"

#if defined(_WIN32)

namespace qmz {

// A layered window shows its per-pixel alpha by itself.
void ApplyDesktopWindowAlpha(juce::Component&) {}

// JUCE shows its windows with SW_SHOWNA and raises them with SWP_NOACTIVATE; nothing moves them.
void KeepDesktopWindowFromManager(juce::Component&) {}

}  // namespace qmz

#else

#include <memory>
#include <string>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

namespace qmz {

namespace {

// A connection of its own to the display of the process's windows; window ids are the server's, so it
// can change the windows that JUCE's connection made. Message thread only.
Display* WindowDisplay() {
  struct Closer {
    void operator()(Display* display) const { XCloseDisplay(display); }
  };
  static std::unique_ptr<Display, Closer> display([] {
    Display* opened = XOpenDisplay(nullptr);
    int event = 0;
    int error = 0;
    if (opened != nullptr && !XShapeQueryExtension(opened, &event, &error)) {
      XCloseDisplay(opened);
      opened = nullptr;
    }
    return opened;
  }());
  return display.get();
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
  const juce::Image::BitmapData pixels(image, juce::Image::BitmapData::readOnly);
  std::vector<XRectangle> rectangles;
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

void SetShape(Display* display, ::Window xwindow, int kind, std::vector<XRectangle> rectangles) {
  XShapeCombineRectangles(display, xwindow, kind, 0, 0, rectangles.data(), static_cast<int>(rectangles.size()),
                          ShapeSet, YXBanded);
}

// What the component paints, in the window's device pixels: without a compositor the window shows the
// pixels at least half opaque; with one it shows every pixel blended. Either way the mouse passes through
// the fully transparent ones.
void ShapeToPaintedPixels(juce::Component& window, Display* display, ::Window xwindow) {
  const auto snapshot = window.createComponentSnapshot(window.getLocalBounds(), true,
                                                       static_cast<float>(window.getPeer()->getPlatformScaleFactor()))
                            .convertedToFormat(juce::Image::ARGB);
  if (CompositorRuns(display)) {
    XShapeCombineMask(display, xwindow, ShapeBounding, 0, 0, 0 /* None: the window's own rectangle */, ShapeSet);
  } else {
    SetShape(display, xwindow, ShapeBounding, PixelsWithAlpha(snapshot, 128));
  }
  SetShape(display, xwindow, ShapeInput, PixelsWithAlpha(snapshot, 1));
}

}  // namespace

void ApplyDesktopWindowAlpha(juce::Component& window) {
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
    SetShape(display, xwindow, ShapeBounding, {});
  } else if (alpha >= 1.0f) {
    ShapeToPaintedPixels(window, display, xwindow);
  }
  XFlush(display);
}

void KeepDesktopWindowFromManager(juce::Component& window) {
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
