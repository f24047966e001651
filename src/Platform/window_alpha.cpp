#include "Platform/window_alpha.h"

#if defined(_WIN32)

namespace qmz {

void ApplyDesktopWindowAlpha(juce::Component&) {}

}  // namespace qmz

#else

#include <memory>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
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

}  // namespace

void ApplyDesktopWindowAlpha(juce::Component& window) {
  auto* peer = window.getPeer();
  if (peer == nullptr) return;
  Display* display = WindowDisplay();
  if (display == nullptr) return;
  const auto xwindow = static_cast<::Window>(reinterpret_cast<juce::pointer_sized_uint>(peer->getNativeHandle()));
  const float alpha = window.getAlpha();

  const Atom opacity = XInternAtom(display, "_NET_WM_WINDOW_OPACITY", False);
  if (alpha >= 1.0f) {
    XDeleteProperty(display, xwindow, opacity);
  } else {
    const unsigned long value = static_cast<unsigned long>(static_cast<double>(alpha) * 0xffffffffu);
    XChangeProperty(display, xwindow, opacity, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&value), 1);
  }

  if (alpha > 0.0f) {
    XShapeCombineMask(display, xwindow, ShapeBounding, 0, 0, 0 /* None: the window's own rectangle */, ShapeSet);
  } else {
    XShapeCombineRectangles(display, xwindow, ShapeBounding, 0, 0, nullptr, 0, ShapeSet, Unsorted);
  }
  XFlush(display);
}

}  // namespace qmz

#endif
