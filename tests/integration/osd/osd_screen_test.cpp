// What the OSD window puts on the X screen, read back from the X server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "PivaloAgent/Source/osd_window.h"
#include "support/osd_test_support.h"

namespace {

using qmz::OSDType;

class OSDScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(nullptr, std::getenv("DISPLAY")) << "the OSD tests need an X display";
    osdtest::IgnoreXErrors();
    ASSERT_TRUE(m_screen.IsOpen());
    ASSERT_TRUE(m_root.IsSet());
    m_window = std::make_unique<qmz::OSDWindow>(m_assets);
    m_bounds = m_window->getBounds();
    ASSERT_FALSE(m_bounds.isEmpty());
    ASSERT_TRUE(m_screen.Size().contains(m_bounds));
    m_baseline = m_screen.Grab(m_bounds);
    ASSERT_FALSE(m_baseline.pixels.empty());
  }

  // The installed picture file, decoded on its own.
  static juce::Image Picture(const char* file) {
    return juce::ImageFileFormat::loadFrom(juce::File(PIVALO_ASSETS_DIR).getChildFile(file));
  }

  // Where the picture stands on the screen: centred on the window's bottom edge.
  juce::Point<int> Origin(const juce::Image& picture) const {
    return {m_bounds.getX() + (m_bounds.getWidth() - picture.getWidth()) / 2, m_bounds.getBottom() - picture.getHeight()};
  }

  bool PictureOnScreen(const juce::Image& picture, osdtest::ScreenArea* grab = nullptr) const {
    const auto screen = m_screen.Grab(m_bounds);
    int checked = 0;
    const int mismatches = osdtest::OpaqueMismatches(picture, Origin(picture), screen, &checked);
    if (grab != nullptr) *grab = screen;
    return checked > 0 && mismatches == 0;
  }

  bool ScreenAsBefore() const { return m_screen.Grab(m_bounds).pixels == m_baseline.pixels; }

  void SaveScreenshot(const char* name) const {
    EXPECT_TRUE(m_screen.SavePng(juce::File(OSD_SCREENSHOT_DIR).getChildFile(name)));
  }

  juce::ScopedJuceInitialiser_GUI m_juce;
  osdtest::Screen m_screen;
  osdtest::PatternedRoot m_root;  // outlives the window
  std::shared_ptr<qmz::AssetManager> m_assets =
      std::make_shared<qmz::AssetManager>(juce::File(PIVALO_ASSETS_DIR));
  std::unique_ptr<qmz::OSDWindow> m_window;
  juce::Rectangle<int> m_bounds;
  osdtest::ScreenArea m_baseline;
};

TEST_F(OSDScreenTest, PictureShowsAtItsBoundsAndLeavesTheScreenAfterTheFade) {
  const auto picture = Picture("fan_max.png");
  ASSERT_TRUE(picture.isValid());
  ASSERT_FALSE(PictureOnScreen(picture)) << "the picture must not be on screen before it is shown";

  m_window->ShowOSD(OSDType::FanMax);
  ASSERT_TRUE(osdtest::PumpUntil([&] { return PictureOnScreen(picture); }, 900));
  // Still within its second on screen.
  EXPECT_TRUE(m_window->isTimerRunning());
  SaveScreenshot("osd_shown.png");

  ASSERT_TRUE(osdtest::PumpUntil([&] { return m_window->getAlpha() == 0.0f; }, 4000));
  EXPECT_TRUE(osdtest::PumpUntil([&] { return ScreenAsBefore(); }, 1000));
  SaveScreenshot("osd_faded.png");
}

TEST_F(OSDScreenTest, PictureReachesTheScreenWithoutWaitingForTheMessageLoop) {
  // Every picture, the later ones while an earlier one is still painted, with the loop at rest between
  // them: the window paints when the picture begins, not on a later turn of the loop.
  for (const auto& entry : osdtest::kTypeFiles) {
    const auto picture = Picture(entry.file);
    ASSERT_TRUE(picture.isValid()) << entry.file;
    m_window->ShowOSD(entry.type);
    const double end = osdtest::NowMs() + 1000;
    bool shown = PictureOnScreen(picture);
    while (!shown && osdtest::NowMs() < end) {
      juce::Thread::sleep(1);
      shown = PictureOnScreen(picture);
    }
    EXPECT_TRUE(shown) << entry.file;
  }
}

TEST_F(OSDScreenTest, EveryInstalledPictureReachesTheScreenAndNothingAroundIt) {
  // Over a patterned root: without a compositor the window is shaped to its picture, so that the rest of
  // its rectangle shows what lies behind it, not black.
  for (const auto& entry : osdtest::kTypeFiles) {
    const auto picture = Picture(entry.file);
    ASSERT_TRUE(picture.isValid()) << entry.file;
    m_window->ShowOSD(entry.type);
    osdtest::ScreenArea shown;
    ASSERT_TRUE(osdtest::PumpUntil([&] { return PictureOnScreen(picture, &shown); }, 900)) << entry.file;
    EXPECT_EQ(0, osdtest::UncoveredChanges(picture, Origin(picture), m_baseline, shown)) << entry.file;
    if (entry.type == OSDType::FanMax) SaveScreenshot("osd_shown_over_pattern.png");
  }
}

TEST_F(OSDScreenTest, NoneTakesThePictureOffTheScreenAtOnce) {
  const auto picture = Picture("camera_on.png");
  m_window->ShowOSD(OSDType::CameraOn);
  ASSERT_TRUE(osdtest::PumpUntil([&] { return PictureOnScreen(picture); }, 900));
  m_window->ShowOSD(OSDType::None);
  EXPECT_TRUE(osdtest::PumpUntil([&] { return ScreenAsBefore(); }, 300));
  // The display timer runs out on the hidden window; nothing comes back.
  bool returned = false;
  osdtest::PumpUntil(
      [&] {
        returned = returned || !ScreenAsBefore();
        return false;
      },
      2300);
  EXPECT_FALSE(returned);
}

TEST_F(OSDScreenTest, DestroyedWindowLeavesTheScreen) {
  const auto picture = Picture("game.png");
  m_window->ShowOSD(OSDType::ModeGame);
  ASSERT_TRUE(osdtest::PumpUntil([&] { return PictureOnScreen(picture); }, 900));
  m_window.reset();
  EXPECT_TRUE(osdtest::PumpUntil([&] { return ScreenAsBefore(); }, 1000));
}

}  // namespace
