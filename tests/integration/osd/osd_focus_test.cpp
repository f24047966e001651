// The OSD window under a real window manager (openbox): the manager never takes it in, so showing a picture
// leaves the keyboard focus where it was, and the picture stays where it was put, above the other windows.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <memory>

#include "PivaloAgent/Source/osd_window.h"
#include "support/osd_test_support.h"

// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace {

// A property of a window as a number (a window id or a cardinal); fallback when it is not there.
unsigned long NumberProperty(Display* display, ::Window window, const char* name, unsigned long fallback = 0) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  unsigned long value = fallback;
  if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1, False, AnyPropertyType, &type,
                         &format, &count, &after, &data) == Success &&
      data != nullptr && count == 1 && format == 32) {
    value = *reinterpret_cast<unsigned long*>(data);
  }
  if (data != nullptr) XFree(data);
  return value;
}

bool HasProperty(Display* display, ::Window window, const char* name) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  const bool found = XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1, False,
                                        AnyPropertyType, &type, &format, &count, &after, &data) == Success &&
                     type != 0;
  if (data != nullptr) XFree(data);
  return found;
}

class OSDFocusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(nullptr, std::getenv("DISPLAY")) << "the OSD tests need an X display";
    osdtest::IgnoreXErrors();
    m_display = XOpenDisplay(nullptr);
    ASSERT_NE(nullptr, m_display);
    m_root = DefaultRootWindow(m_display);
    ASSERT_FALSE(HasProperty(m_display, m_root, "_NET_SUPPORTING_WM_CHECK") &&
                 NumberProperty(m_display, m_root, "_NET_SUPPORTING_WM_CHECK") != 0)
        << "another window manager runs on the display";

    char program[] = "openbox";
    char noSession[] = "--sm-disable";
    char* argv[] = {program, noSession, nullptr};
    ASSERT_EQ(0, posix_spawnp(&m_manager, "openbox", nullptr, nullptr, argv, environ)) << "openbox is missing";
    ASSERT_TRUE(Until([&] { return NumberProperty(m_display, m_root, "_NET_SUPPORTING_WM_CHECK") != 0; }, 10000))
        << "openbox did not take the display";
  }

  void TearDown() override {
    if (m_other != 0) XDestroyWindow(m_display, m_other);
    if (m_manager > 0) {
      kill(m_manager, SIGTERM);
      int status = 0;
      waitpid(m_manager, &status, 0);
    }
    if (m_display != nullptr) {
      // The manager's properties stay on the root once it has gone; the next one sets its own.
      XDeleteProperty(m_display, m_root, XInternAtom(m_display, "_NET_SUPPORTING_WM_CHECK", False));
      XDeleteProperty(m_display, m_root, XInternAtom(m_display, "_NET_ACTIVE_WINDOW", False));
      XCloseDisplay(m_display);
    }
  }

  bool Until(const std::function<bool()>& condition, int timeoutMs) {
    return osdtest::PumpUntilSynced(m_display, condition, timeoutMs);
  }

  // The place among the root's children (bottom first) of the top-level window that holds the window.
  long StackingIndex(::Window window) {
    ::Window rootOfTree = 0;
    ::Window parent = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    while (XQueryTree(m_display, window, &rootOfTree, &parent, &children, &count) && parent != m_root) {
      if (children != nullptr) XFree(children);
      children = nullptr;
      window = parent;
    }
    if (children != nullptr) XFree(children);
    children = nullptr;
    long index = -1;
    if (XQueryTree(m_display, m_root, &rootOfTree, &parent, &children, &count)) {
      for (unsigned int i = 0; i < count; ++i) {
        if (children[i] == window) index = static_cast<long>(i);
      }
      if (children != nullptr) XFree(children);
    }
    return index;
  }

  ::Window ActiveWindow() { return NumberProperty(m_display, m_root, "_NET_ACTIVE_WINDOW"); }

  ::Window FocusedWindow() {
    ::Window focus = 0;
    int revert = 0;
    XGetInputFocus(m_display, &focus, &revert);
    return focus;
  }

  // An ordinary application window that takes the focus, as a text editor the user types in.
  void OpenOtherWindow() {
    m_other = XCreateSimpleWindow(m_display, m_root, 100, 100, 400, 300, 0, 0, WhitePixel(m_display, 0));
    XWMHints hints{};
    hints.flags = InputHint;
    hints.input = True;
    XSetWMHints(m_display, m_other, &hints);
    XStoreName(m_display, m_other, "editor");
    XMapWindow(m_display, m_other);
  }

  // Asks the manager to activate the window, as a task bar does on a click.
  void Activate(::Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(m_display, "_NET_ACTIVE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;  // source: a pager
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(m_display, m_root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(m_display);
  }

  juce::ScopedJuceInitialiser_GUI m_juce;
  Display* m_display = nullptr;
  ::Window m_root = 0;
  ::Window m_other = 0;
  pid_t m_manager = 0;
};

TEST_F(OSDFocusTest, APictureTakesNoFocusStaysWhereItWasPutAndShowsOnTop) {
  OpenOtherWindow();
  // A window mapped while the manager still starts may stay unmanaged: it is mapped again until it is taken.
  const double end = osdtest::NowMs() + 10000;
  while (!Until([&] { return HasProperty(m_display, m_other, "WM_STATE"); }, 500)) {
    ASSERT_LT(osdtest::NowMs(), end) << "the window manager does not take the application window";
    XUnmapWindow(m_display, m_other);
    XMapWindow(m_display, m_other);
  }
  Activate(m_other);
  ASSERT_TRUE(Until([&] { return ActiveWindow() == m_other && FocusedWindow() == m_other; }, 10000))
      << "the window manager did not focus the application window";

  auto assets = std::make_shared<qmz::AssetManager>(juce::File(PIVALO_ASSETS_DIR));
  qmz::OSDWindow osd(assets);
  const juce::Point<int> wanted = osd.getBounds().getTopLeft();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Another application's menu opens over everything (no manager stacks it) before a picture shows.
    XSetWindowAttributes popupAttributes{};
    popupAttributes.override_redirect = True;
    const ::Window popup = XCreateWindow(m_display, m_root, 50, 50, 100, 100, 0, CopyFromParent, InputOutput,
                                         CopyFromParent, CWOverrideRedirect, &popupAttributes);
    XMapRaised(m_display, popup);
    ASSERT_TRUE(Until(
        [&] {
          XWindowAttributes attributes{};
          return XGetWindowAttributes(m_display, popup, &attributes) && attributes.map_state == IsViewable;
        },
        5000));
    osd.ShowOSD(qmz::OSDType::FanMax);
    ASSERT_NE(nullptr, osd.getPeer());
    const auto osdWindow =
        static_cast<::Window>(reinterpret_cast<juce::pointer_sized_uint>(osd.getPeer()->getNativeHandle()));
    ASSERT_TRUE(Until(
        [&] {
          XWindowAttributes attributes{};
          return XGetWindowAttributes(m_display, osdWindow, &attributes) && attributes.map_state == IsViewable;
        },
        5000));
    // A second of the picture: the manager would have taken a window it manages in and decided its focus.
    bool moved = false;
    osdtest::PumpUntil(
        [&] {
          XSync(m_display, False);
          moved = moved || ActiveWindow() != m_other || FocusedWindow() != m_other;
          return moved;
        },
        1000);
    EXPECT_FALSE(moved) << "active " << ActiveWindow() << ", focus " << FocusedWindow() << ", OSD " << osdWindow
                        << ", other " << m_other;
    EXPECT_FALSE(HasProperty(m_display, osdWindow, "WM_STATE")) << "the manager took the window in";
    ::Window rootOfTree = 0;
    ::Window parent = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    ASSERT_TRUE(XQueryTree(m_display, osdWindow, &rootOfTree, &parent, &children, &count));
    if (children != nullptr) XFree(children);
    EXPECT_EQ(m_root, parent) << "the window was put into a frame";
    // At its place on the screen, where the window itself thinks it is, and above the editor's frame.
    juce::Point<int> shown;
    ::Window child = 0;
    XTranslateCoordinates(m_display, osdWindow, m_root, 0, 0, &shown.x, &shown.y, &child);
    EXPECT_EQ(wanted, shown);
    EXPECT_EQ(wanted, osd.getBounds().getTopLeft());
    EXPECT_GT(StackingIndex(osdWindow), StackingIndex(m_other));
    EXPECT_GT(StackingIndex(osdWindow), StackingIndex(popup));
    XDestroyWindow(m_display, popup);
    // Faded, the window leaves the desktop; the next round's picture comes in a new one.
    ASSERT_TRUE(Until([&] { return !osd.isTimerRunning() && osd.getAlpha() == 0.0f && !osd.isOnDesktop(); }, 4000));
  }
}

}  // namespace
