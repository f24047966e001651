#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "PivaloAgent/Source/osd_window.h"
#include "support/osd_test_support.h"

namespace {

using qmz::OSDType;
using osdtest::kTypeFiles;
using osdtest::TypeFile;

// Each picture file of the table gets a picture of its own, tagged with its type code.
juce::uint8 TagOf(OSDType type) { return static_cast<juce::uint8>(10 * static_cast<int>(type)); }

class OSDWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(nullptr, std::getenv("DISPLAY")) << "the OSD tests need an X display";
    osdtest::IgnoreXErrors();
    for (const auto& entry : kTypeFiles) {
      ASSERT_TRUE(osdtest::WritePng(osdtest::CodedPicture(40, 20, TagOf(entry.type)),
                                    m_folder.File().getChildFile(entry.file)));
    }
  }

  std::unique_ptr<qmz::OSDWindow> MakeWindow() { return std::make_unique<qmz::OSDWindow>(m_assets); }

  // What the window paints, with its transparency, whether or not it is on screen.
  static juce::Image Snapshot(qmz::OSDWindow& window) {
    return window.createComponentSnapshot(window.getLocalBounds(), true, 1.0f);
  }

  // The tag of the picture the window paints: blue of the pixel in the middle of the bottom row.
  static int PaintedTag(qmz::OSDWindow& window) {
    const auto image = Snapshot(window);
    const auto pixel = image.getPixelAt(image.getWidth() / 2, image.getHeight() - 1);
    return pixel.getAlpha() == 255 ? pixel.getBlue() : -1;
  }

  static bool Shown(qmz::OSDWindow& window) {
    return window.isVisible() && window.getAlpha() == 1.0f && window.isTimerRunning();
  }

  static bool Hidden(qmz::OSDWindow& window) { return !window.isVisible() && window.getAlpha() == 0.0f; }

  juce::ScopedJuceInitialiser_GUI m_juce;
  qmz::testing::TempFolder m_folder;
  std::shared_ptr<qmz::AssetManager> m_assets = std::make_shared<qmz::AssetManager>(m_folder.File());
};

TEST_F(OSDWindowTest, PlacedHiddenAndAlwaysOnTopOnTheMainDisplayAndOnTheDesktopOnlyWhileShowing) {
  auto& desktop = juce::Desktop::getInstance();
  desktop.setGlobalScaleFactor(1.5f);
  const int componentsBefore = desktop.getNumComponents();
  auto window = MakeWindow();

  EXPECT_EQ(1.0f, desktop.getGlobalScaleFactor());
  const auto* display = desktop.getDisplays().getPrimaryDisplay();
  ASSERT_NE(nullptr, display);
  EXPECT_EQ(qmz::OSDWindowBounds(display->userArea), window->getBounds());
  EXPECT_EQ(display->userArea.getBottom() - 50, window->getBottom());
  EXPECT_EQ(display->userArea.getCentreX(), window->getBounds().getCentreX());

  // Nothing to show: off the desktop.
  EXPECT_EQ(componentsBefore, desktop.getNumComponents());
  EXPECT_FALSE(window->isOnDesktop());
  EXPECT_EQ(nullptr, window->getPeer());
  EXPECT_TRUE(window->isAlwaysOnTop());
  EXPECT_FALSE(window->isVisible());
  EXPECT_FALSE(window->isOpaque());
  EXPECT_FALSE(window->isTimerRunning());
  EXPECT_FALSE(window->getWantsKeyboardFocus());
  EXPECT_EQ(-1, PaintedTag(*window)) << "no picture before the first one loads";

  window->ShowOSD(OSDType::FanMax);
  EXPECT_EQ(componentsBefore + 1, desktop.getNumComponents());
  EXPECT_TRUE(window->isOnDesktop());
  ASSERT_NE(nullptr, window->getPeer());
  const int unwanted = juce::ComponentPeer::windowHasTitleBar | juce::ComponentPeer::windowAppearsOnTaskbar |
                       juce::ComponentPeer::windowIsResizable | juce::ComponentPeer::windowHasDropShadow;
  EXPECT_EQ(0, window->getPeer()->getStyleFlags() & unwanted);
  EXPECT_EQ(qmz::OSDWindowBounds(display->userArea), window->getBounds());

  window.reset();
  EXPECT_EQ(componentsBefore, desktop.getNumComponents());
}

TEST_F(OSDWindowTest, EachTypeShowsItsOwnPictureFile) {
  auto window = MakeWindow();
  for (const auto& entry : kTypeFiles) {
    window->ShowOSD(entry.type);
    EXPECT_TRUE(Shown(*window)) << entry.file;
    EXPECT_EQ(TagOf(entry.type), PaintedTag(*window)) << entry.file;
  }
}

TEST_F(OSDWindowTest, APictureIsDecodedWhenItsTypeIsFirstShownAndNoOtherWith) {
  auto window = MakeWindow();
  const auto decoded = [&](const char* file) {
    return juce::ImageCache::getFromHashCode(m_folder.File().getChildFile(file).hashCode64()).isValid();
  };
  for (const auto& entry : kTypeFiles) EXPECT_FALSE(decoded(entry.file)) << entry.file;
  // A file changed after the window was made is read as it is now.
  ASSERT_TRUE(osdtest::WritePng(osdtest::CodedPicture(40, 20, 7), m_folder.File().getChildFile("fan_max.png")));

  window->ShowOSD(OSDType::FanMax);
  ASSERT_TRUE(Shown(*window));
  EXPECT_EQ(7, PaintedTag(*window));
  for (const auto& entry : kTypeFiles) EXPECT_EQ(entry.type == OSDType::FanMax, decoded(entry.file)) << entry.file;
}

TEST_F(OSDWindowTest, CodesOutsideTheTableOnlyHide) {
  auto window = MakeWindow();
  for (int code : {0, 24, 25, -1, 1000}) {
    window->ShowOSD(OSDType::CameraOn);
    ASSERT_TRUE(Shown(*window));
    window->ShowOSD(static_cast<OSDType>(code));
    EXPECT_TRUE(Hidden(*window)) << code;
    // The last picture stays the window's picture.
    EXPECT_EQ(TagOf(OSDType::CameraOn), PaintedTag(*window)) << code;
  }
}

TEST_F(OSDWindowTest, MissingOrBrokenPictureLeavesTheWindowHidden) {
  m_folder.File().getChildFile("mic off.png").deleteFile();
  m_folder.File().getChildFile("game.png").replaceWithText("not a picture");
  auto window = MakeWindow();
  for (auto type : {OSDType::MicOff, OSDType::ModeGame}) {
    window->ShowOSD(OSDType::FanMax);
    ASSERT_TRUE(Shown(*window));
    window->ShowOSD(type);
    EXPECT_TRUE(Hidden(*window)) << static_cast<int>(type);
    EXPECT_EQ(TagOf(OSDType::FanMax), PaintedTag(*window)) << static_cast<int>(type);
  }
  // The file is read again on the next request: once it is there, it shows.
  ASSERT_TRUE(osdtest::WritePng(osdtest::CodedPicture(40, 20, 7), m_folder.File().getChildFile("mic off.png")));
  window->ShowOSD(OSDType::MicOff);
  EXPECT_TRUE(Shown(*window));
  EXPECT_EQ(7, PaintedTag(*window));
}

TEST_F(OSDWindowTest, ShowsForOneSecondThenFadesOutOverOneSecond) {
  auto window = MakeWindow();
  const auto bounds = window->getBounds();
  window->ShowOSD(OSDType::MediaNext);
  const double shown = osdtest::NowMs();
  EXPECT_TRUE(Shown(*window));

  bool dimmedEarly = false;
  ASSERT_TRUE(osdtest::PumpUntil(
      [&] {
        dimmedEarly = dimmedEarly || window->getAlpha() != 1.0f;
        return !window->isTimerRunning();
      },
      4000));
  const double fadeStart = osdtest::NowMs();
  EXPECT_FALSE(dimmedEarly);
  EXPECT_GE(fadeStart - shown, 990.0);
  EXPECT_LT(fadeStart - shown, 2000.0);

  int partlyFaded = 0;
  ASSERT_TRUE(osdtest::PumpUntil(
      [&] {
        const float alpha = window->getAlpha();
        if (alpha > 0.0f && alpha < 1.0f) ++partlyFaded;
        return alpha == 0.0f;
      },
      4000));
  const double fadeEnd = osdtest::NowMs();
  EXPECT_GE(fadeEnd - fadeStart, 900.0);
  EXPECT_LT(fadeEnd - fadeStart, 2000.0);
  EXPECT_GT(partlyFaded, 0) << "alpha went from 1 to 0 in steps";

  // Faded: alpha 0, where it was, nothing runs any more, and the window leaves the desktop.
  EXPECT_FALSE(window->isTimerRunning());
  EXPECT_EQ(bounds, window->getBounds());
  ASSERT_TRUE(osdtest::PumpUntil([&] { return !window->isOnDesktop(); }, 1000));
  osdtest::PumpFor(300);
  EXPECT_EQ(0.0f, window->getAlpha());
  EXPECT_FALSE(window->isOnDesktop());

  // The next picture comes back on the desktop at once, where the window was.
  window->ShowOSD(OSDType::MediaPrev);
  EXPECT_TRUE(Shown(*window));
  EXPECT_TRUE(window->isOnDesktop());
  EXPECT_EQ(bounds, window->getBounds());
  EXPECT_EQ(TagOf(OSDType::MediaPrev), PaintedTag(*window));
}

TEST_F(OSDWindowTest, NoneHidesThePictureAtOnceWithoutFade) {
  auto window = MakeWindow();
  window->ShowOSD(OSDType::CapsLockOn);
  osdtest::PumpFor(200);
  window->ShowOSD(OSDType::None);
  EXPECT_TRUE(Hidden(*window));
  EXPECT_FALSE(window->isOnDesktop()) << "nothing shows: the window leaves the desktop at once";
  // The display timer still runs out; its fade acts on the hidden window and shows nothing.
  EXPECT_TRUE(window->isTimerRunning());
  ASSERT_TRUE(osdtest::PumpUntil([&] { return !window->isTimerRunning(); }, 3000));
  // (JUCE's animator marks the component visible as it starts; at alpha 0 it shows nothing.)
  bool appeared = false;
  osdtest::PumpUntil(
      [&] {
        appeared = appeared || window->getAlpha() != 0.0f;
        return false;
      },
      1500);
  EXPECT_FALSE(appeared);
}

TEST_F(OSDWindowTest, LaterPictureGetsItsFullSecond) {
  auto window = MakeWindow();
  window->ShowOSD(OSDType::FanNormal);
  osdtest::PumpFor(500);
  // Measured from before the call: the picture's second starts inside it.
  const double second = osdtest::NowMs();
  window->ShowOSD(OSDType::FanMax);
  EXPECT_TRUE(Shown(*window));
  EXPECT_EQ(TagOf(OSDType::FanMax), PaintedTag(*window));

  bool dimmedEarly = false;
  ASSERT_TRUE(osdtest::PumpUntil(
      [&] {
        dimmedEarly = dimmedEarly || window->getAlpha() != 1.0f;
        return !window->isTimerRunning();
      },
      4000));
  EXPECT_FALSE(dimmedEarly);
  EXPECT_GE(osdtest::NowMs() - second, 990.0);
}

TEST_F(OSDWindowTest, NewPictureDuringFadeEndsTheFadeAndShowsAtFullAlpha) {
  auto window = MakeWindow();
  const auto bounds = window->getBounds();
  window->ShowOSD(OSDType::NumLockOn);
  ASSERT_TRUE(osdtest::PumpUntil([&] { return window->getAlpha() > 0.0f && window->getAlpha() < 0.8f; }, 4000));

  window->ShowOSD(OSDType::NumLockOff);
  EXPECT_TRUE(Shown(*window));
  EXPECT_EQ(bounds, window->getBounds());
  EXPECT_EQ(TagOf(OSDType::NumLockOff), PaintedTag(*window));
  // The old fade is over: nothing dims the new picture during its second.
  bool dimmed = false;
  osdtest::PumpUntil(
      [&] {
        dimmed = dimmed || window->getAlpha() != 1.0f;
        return false;
      },
      500);
  EXPECT_FALSE(dimmed);
}

TEST_F(OSDWindowTest, PictureKeepsItsNaturalSizeCentredOnTheBottomEdge) {
  auto window = MakeWindow();
  const int w = window->getWidth();
  const int h = window->getHeight();
  ASSERT_GT(w, 100);
  ASSERT_GT(h, 40);
  // Widths of the window's parity, so the centred picture lands on whole pixels.
  const auto even = [w](int width) { return width + ((w - width) & 1); };
  struct Case {
    const char* what;
    OSDType type;  // one picture file per case, as the cache keeps what the window still holds
    int width;
    int height;
  } cases[] = {
      {"smaller", OSDType::MediaStop, even(100), 30},
      {"same size", OSDType::MediaPrev, w, h},
      {"wider", OSDType::MediaNext, even(w + 300), 20},
      {"taller", OSDType::MediaPlayPause, even(60), h + 100},
      {"larger both ways", OSDType::ModeGame, even(w + 500), h + 41},
  };
  for (const auto& c : cases) {
    const auto* entry = std::find_if(std::begin(kTypeFiles), std::end(kTypeFiles),
                                     [&](const TypeFile& e) { return e.type == c.type; });
    const auto picture = osdtest::CodedPicture(c.width, c.height, 100);
    ASSERT_TRUE(osdtest::WritePng(picture, m_folder.File().getChildFile(entry->file)));
    window->ShowOSD(c.type);
    ASSERT_TRUE(Shown(*window)) << c.what;

    const auto painted = Snapshot(*window);
    ASSERT_EQ(w, painted.getWidth());
    ASSERT_EQ(h, painted.getHeight());
    const int left = (w - c.width) / 2;
    const int top = h - c.height;
    int mismatches = 0;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const int px = x - left;
        const int py = y - top;
        const bool inside = px >= 0 && px < c.width && py >= 0 && py < c.height;
        const auto expected = inside ? picture.getPixelAt(px, py).getARGB() : 0u;
        if (painted.getPixelAt(x, y).getARGB() != expected) ++mismatches;
      }
    }
    EXPECT_EQ(0, mismatches) << c.what << " " << c.width << "x" << c.height << " in " << w << "x" << h;
  }
}

TEST_F(OSDWindowTest, DestroyedWhileFadingLeavesTheDesktop) {
  auto& desktop = juce::Desktop::getInstance();
  const int componentsBefore = desktop.getNumComponents();
  auto window = MakeWindow();
  window->ShowOSD(OSDType::ModeTurbo);
  ASSERT_TRUE(osdtest::PumpUntil([&] { return window->getAlpha() < 1.0f; }, 4000));
  juce::Component::SafePointer<juce::Component> watch(window.get());
  window.reset();
  EXPECT_EQ(nullptr, watch.getComponent());
  EXPECT_EQ(componentsBefore, desktop.getNumComponents());
  // The animator and the timer went with the window: the loop runs on without touching it.
  osdtest::PumpFor(1200);
}

}  // namespace
