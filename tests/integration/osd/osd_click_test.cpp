// Where a click inside the OSD window's band lands while a picture shows, with and without a compositing
// manager: beside the picture it reaches the window below, as through a layered window's transparent
// pixels; on the picture the OSD window takes it.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "PivaloAgent/Source/osd_window.h"
#include "support/osd_test_support.h"

namespace {
// Named before Xlib defines its None.
constexpr qmz::OSDType kNoPicture = qmz::OSDType::None;
}  // namespace

// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

extern char** environ;

namespace {

using qmz::OSDType;

struct Manager {
  const char* name;
  std::vector<std::string> command;  // empty: no compositing manager
};

const Manager kManagers[] = {
    {"NoCompositor", {}},
    {"Xcompmgr", {"xcompmgr"}},
    {"Picom", {"picom", "--backend", "xrender", "--no-fading-openclose"}},
};

void PrintTo(const Manager& manager, std::ostream* out) { *out << manager.name; }

class OSDClickTest : public ::testing::TestWithParam<Manager> {
 protected:
  void SetUp() override {
    ASSERT_NE(nullptr, std::getenv("DISPLAY")) << "the OSD tests need an X display";
    osdtest::IgnoreXErrors();
    m_display = XOpenDisplay(nullptr);
    ASSERT_NE(nullptr, m_display);
    int event = 0, error = 0, major = 0, minor = 0;
    ASSERT_TRUE(XTestQueryExtension(m_display, &event, &error, &major, &minor));
    m_selection = XInternAtom(m_display, ("_NET_WM_CM_S" + std::to_string(DefaultScreen(m_display))).c_str(), False);
    ASSERT_EQ(0u, XGetSelectionOwner(m_display, m_selection)) << "another compositing manager runs on the display";
    if (!GetParam().command.empty()) StartCompositor(GetParam().command);

    m_window = std::make_unique<qmz::OSDWindow>(m_assets);
    m_bounds = m_window->getBounds();
    // The window below covers the OSD window's band and reports the clicks it gets.
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = 0x336699;
    attributes.event_mask = ButtonPressMask;
    m_below = XCreateWindow(m_display, DefaultRootWindow(m_display), m_bounds.getX(), m_bounds.getY(),
                            static_cast<unsigned>(m_bounds.getWidth()), static_cast<unsigned>(m_bounds.getHeight()), 0,
                            CopyFromParent, InputOutput, nullptr /* the parent's visual */,
                            CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
    XMapRaised(m_display, m_below);
    XSync(m_display, False);
  }

  void TearDown() override {
    m_window.reset();
    if (m_display == nullptr) return;
    if (m_below != 0) XDestroyWindow(m_display, m_below);
    if (m_compositor > 0) {
      kill(m_compositor, SIGTERM);
      int status = 0;
      waitpid(m_compositor, &status, 0);
      // The server lets the selection go with the manager's connection.
      EXPECT_TRUE(Until([&] { return XGetSelectionOwner(m_display, m_selection) == 0; }, 5000));
    }
    XCloseDisplay(m_display);
  }

  void StartCompositor(const std::vector<std::string>& command) {
    std::vector<char*> argv;
    for (const auto& word : command) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    ASSERT_EQ(0, posix_spawnp(&m_compositor, argv[0], nullptr, nullptr, argv.data(), environ)) << argv[0];
    ASSERT_TRUE(Until([&] { return XGetSelectionOwner(m_display, m_selection) != 0; }, 10000))
        << argv[0] << " did not take the display";
  }

  bool Until(const std::function<bool()>& condition, int timeoutMs) {
    return osdtest::PumpUntilSynced(m_display, condition, timeoutMs);
  }

  void Click(juce::Point<int> at) {
    XTestFakeMotionEvent(m_display, DefaultScreen(m_display), at.x, at.y, CurrentTime);
    XTestFakeButtonEvent(m_display, 1, True, CurrentTime);
    XTestFakeButtonEvent(m_display, 1, False, CurrentTime);
    XSync(m_display, False);
  }

  // The window below's next click, as a point on the screen; none within the time.
  std::optional<juce::Point<int>> NextClickBelow(int timeoutMs) {
    XEvent event{};
    if (!Until([&] { return XCheckTypedWindowEvent(m_display, m_below, ButtonPress, &event) == True; }, timeoutMs)) {
      return std::nullopt;
    }
    return juce::Point<int>(event.xbutton.x_root, event.xbutton.y_root);
  }

  // Where the installed picture stands on the screen: centred on the window's bottom edge.
  juce::Rectangle<int> PictureArea(const juce::Image& picture) const {
    return {m_bounds.getX() + (m_bounds.getWidth() - picture.getWidth()) / 2, m_bounds.getBottom() - picture.getHeight(),
            picture.getWidth(), picture.getHeight()};
  }

  bool PictureOnScreen(const juce::Image& picture) const {
    const auto area = PictureArea(picture);
    int checked = 0;
    const int mismatches = osdtest::OpaqueMismatches(picture, area.getPosition(), m_screen.Grab(area), &checked);
    return checked > 0 && mismatches == 0;
  }

  juce::ScopedJuceInitialiser_GUI m_juce;
  osdtest::Screen m_screen;
  Display* m_display = nullptr;
  Atom m_selection = 0;
  pid_t m_compositor = 0;
  std::shared_ptr<qmz::AssetManager> m_assets = std::make_shared<qmz::AssetManager>(juce::File(PIVALO_ASSETS_DIR));
  std::unique_ptr<qmz::OSDWindow> m_window;
  juce::Rectangle<int> m_bounds;
  ::Window m_below = 0;
};

TEST_P(OSDClickTest, ClickBesideThePictureReachesTheWindowBelow) {
  const auto picture = juce::ImageFileFormat::loadFrom(juce::File(PIVALO_ASSETS_DIR).getChildFile("fan_max.png"));
  ASSERT_TRUE(picture.isValid());
  const auto area = PictureArea(picture);
  // Inside the band, 530 px to the left of the picture's centre, and the picture's opaque centre.
  const juce::Point<int> beside(area.getCentreX() - 530, m_bounds.getBottom() - 5);
  const juce::Point<int> onPicture = area.getCentre();
  ASSERT_TRUE(m_bounds.contains(beside));
  ASSERT_FALSE(area.contains(beside));
  ASSERT_EQ(255, picture.getPixelAt(onPicture.x - area.getX(), onPicture.y - area.getY()).getAlpha());

  m_window->ShowOSD(OSDType::FanMax);
  ASSERT_TRUE(Until([&] { return PictureOnScreen(picture); }, 900));
  ASSERT_TRUE(m_window->isTimerRunning()) << "the picture's second is over before the clicks";
  // The click on the picture comes first: the window below sees the clicks in order, so the first it gets
  // is the one beside the picture when the picture took its own.
  Click(onPicture);
  Click(beside);
  const auto first = NextClickBelow(500);
  ASSERT_TRUE(first.has_value()) << "the click beside the picture did not reach the window below";
  EXPECT_EQ(beside, *first) << "the click on the picture went through it";
  EXPECT_TRUE(m_window->isTimerRunning()) << "the picture's second ended before the clicks were read";

  // Hidden: the band takes no click at all.
  m_window->ShowOSD(kNoPicture);
  ASSERT_TRUE(Until([&] { return !PictureOnScreen(picture); }, 1000));
  Click(onPicture);
  const auto hidden = NextClickBelow(1000);
  ASSERT_TRUE(hidden.has_value()) << "the hidden window took the click";
  EXPECT_EQ(onPicture, *hidden);
}

INSTANTIATE_TEST_SUITE_P(Managers, OSDClickTest, ::testing::ValuesIn(kManagers),
                         [](const ::testing::TestParamInfo<Manager>& param) { return param.param.name; });

}  // namespace
