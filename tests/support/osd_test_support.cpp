#include "support/osd_test_support.h"

#include <cstdio>
#include <cstdlib>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace juce {
// One step of JUCE's message loop on Linux (the body of MessageManager::runDispatchLoop); this build of
// JUCE has no modal loops, so the tests drive the loop with it.
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
}  // namespace juce

namespace osdtest {

namespace {

int LogXError(Display* display, XErrorEvent* event) {
  char text[128] = {};
  XGetErrorText(display, event->error_code, text, sizeof(text));
  std::fprintf(stderr, "X error ignored: %s (request %d)\n", text, event->request_code);
  return 0;
}

}  // namespace

void IgnoreXErrors() { XSetErrorHandler(LogXError); }

double NowMs() { return juce::Time::getMillisecondCounterHiRes(); }

bool PumpUntil(const std::function<bool()>& condition, int timeoutMs) {
  const double end = NowMs() + timeoutMs;
  while (!condition()) {
    if (NowMs() >= end) return false;
    if (!juce::dispatchNextMessageOnSystemQueue(true)) juce::Thread::sleep(1);
  }
  return true;
}

bool PumpUntilSynced(Display* display, const std::function<bool()>& condition, int timeoutMs) {
  return PumpUntil(
      [&] {
        XSync(display, False);
        return condition();
      },
      timeoutMs);
}

void PumpFor(int milliseconds) {
  const double end = NowMs() + milliseconds;
  PumpUntil([&] { return NowMs() >= end; }, milliseconds + 1000);
}

juce::Image CodedPicture(int width, int height, juce::uint8 tag) {
  juce::Image image(juce::Image::ARGB, width, height, false, juce::SoftwareImageType());
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      image.setPixelAt(x, y,
                       juce::Colour(static_cast<juce::uint8>(x & 0xff), static_cast<juce::uint8>(y & 0xff),
                                    static_cast<juce::uint8>(tag + (x >> 8))));
    }
  }
  return image;
}

bool WritePng(const juce::Image& image, const juce::File& file) {
  file.deleteFile();
  juce::FileOutputStream out(file);
  return out.openedOk() && juce::PNGImageFormat().writeImageToStream(image, out);
}

Screen::Screen() : m_display(XOpenDisplay(nullptr)) {}

Screen::~Screen() {
  if (m_display != nullptr) XCloseDisplay(static_cast<Display*>(m_display));
}

juce::Rectangle<int> Screen::Size() const {
  auto* display = static_cast<Display*>(m_display);
  const int screen = DefaultScreen(display);
  return {0, 0, DisplayWidth(display, screen), DisplayHeight(display, screen)};
}

ScreenArea Screen::Grab(juce::Rectangle<int> area) const {
  auto* display = static_cast<Display*>(m_display);
  ScreenArea result{area, {}};
  XImage* image = XGetImage(display, DefaultRootWindow(display), area.getX(), area.getY(),
                            static_cast<unsigned>(area.getWidth()), static_cast<unsigned>(area.getHeight()),
                            AllPlanes, ZPixmap);
  if (image == nullptr) return result;
  result.pixels.reserve(static_cast<size_t>(area.getWidth() * area.getHeight()));
  for (int y = 0; y < area.getHeight(); ++y) {
    for (int x = 0; x < area.getWidth(); ++x) {
      result.pixels.push_back(static_cast<juce::uint32>(XGetPixel(image, x, y) & 0xffffff));
    }
  }
  XDestroyImage(image);
  return result;
}

bool Screen::SavePng(const juce::File& file) const {
  const auto all = Grab(Size());
  if (all.pixels.empty()) return false;
  juce::Image image(juce::Image::RGB, all.area.getWidth(), all.area.getHeight(), false, juce::SoftwareImageType());
  for (int y = 0; y < all.area.getHeight(); ++y) {
    for (int x = 0; x < all.area.getWidth(); ++x) image.setPixelAt(x, y, juce::Colour(0xff000000 | all.At(x, y)));
  }
  return WritePng(image, file);
}

PatternedRoot::PatternedRoot() : m_display(XOpenDisplay(nullptr)) {
  auto* display = static_cast<Display*>(m_display);
  if (display == nullptr) return;
  const int screen = DefaultScreen(display);
  const ::Window root = RootWindow(display, screen);
  const int width = DisplayWidth(display, screen);
  const int height = DisplayHeight(display, screen);
  const int depth = DefaultDepth(display, screen);
  if (depth != 24 && depth != 32) return;
  Pixmap pixmap = XCreatePixmap(display, root, static_cast<unsigned>(width), static_cast<unsigned>(height),
                                static_cast<unsigned>(depth));
  XImage* image = XCreateImage(display, DefaultVisual(display, screen), static_cast<unsigned>(depth), ZPixmap, 0,
                               nullptr, static_cast<unsigned>(width), static_cast<unsigned>(height), 32, 0);
  if (image == nullptr) {
    XFreePixmap(display, pixmap);
    return;
  }
  image->data = static_cast<char*>(std::malloc(static_cast<size_t>(image->bytes_per_line) * height));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const unsigned long red = 64 + (x % 192);
      const unsigned long green = 64 + (y % 192);
      const unsigned long blue = 64 + ((x / 192 + 3 * (y / 192)) * 37) % 192;
      XPutPixel(image, x, y, (red << 16) | (green << 8) | blue);
    }
  }
  GC gc = XCreateGC(display, pixmap, 0, nullptr);
  XPutImage(display, pixmap, gc, image, 0, 0, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XFreeGC(display, gc);
  XDestroyImage(image);  // frees the pixels too
  XSetWindowBackgroundPixmap(display, root, pixmap);
  XFreePixmap(display, pixmap);  // the root keeps it
  XClearWindow(display, root);
  XSync(display, False);
  m_set = true;
}

PatternedRoot::~PatternedRoot() {
  auto* display = static_cast<Display*>(m_display);
  if (display == nullptr) return;
  const ::Window root = DefaultRootWindow(display);
  XSetWindowBackground(display, root, BlackPixel(display, DefaultScreen(display)));
  XClearWindow(display, root);
  XSync(display, False);
  XCloseDisplay(display);
}

int UncoveredChanges(const juce::Image& picture, juce::Point<int> origin, const ScreenArea& before,
                     const ScreenArea& after) {
  int changes = 0;
  const auto& area = before.area;
  for (int y = area.getY(); y < area.getBottom(); ++y) {
    for (int x = area.getX(); x < area.getRight(); ++x) {
      const auto at = juce::Point<int>(x, y) - origin;
      const bool covered = picture.getBounds().contains(at) && picture.getPixelAt(at.x, at.y).getAlpha() != 0;
      if (!covered && before.At(x, y) != after.At(x, y)) ++changes;
    }
  }
  return changes;
}

int OpaqueMismatches(const juce::Image& picture, juce::Point<int> origin, const ScreenArea& screen, int* checked) {
  int mismatches = 0;
  *checked = 0;
  for (int y = 0; y < picture.getHeight(); ++y) {
    for (int x = 0; x < picture.getWidth(); ++x) {
      const auto colour = picture.getPixelAt(x, y);
      if (colour.getAlpha() != 255) continue;
      const auto at = origin + juce::Point<int>(x, y);
      if (!screen.area.contains(at)) {
        ++mismatches;
        continue;
      }
      ++*checked;
      if ((colour.getARGB() & 0xffffff) != screen.At(at.x, at.y)) ++mismatches;
    }
  }
  return mismatches;
}

}  // namespace osdtest
