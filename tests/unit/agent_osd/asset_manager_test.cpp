/*
 * Tests an asset manager that loads PNG pictures by file name from one folder. Each test writes
 * small one-colour pictures into a temporary folder, builds a manager on it and reads a pixel to
 * learn which file a getter returned. The tests also check that a missing or undecodable file
 * gives a null image and no log line. They check that a decoded picture keeps being served from
 * juce::ImageCache, to any manager, until the cache releases it. They check that a failed load is
 * tried again on the next call.
 */
#include <gtest/gtest.h>

#include <functional>

#include <easylogging++.h>

#include "PivaloAgent/Source/asset_manager.h"
#include "support/temp_folder.h"
#include "support/log_capture.h"

namespace {

using qmz::testing::CapturedLog;

class AssetManagerTest : public ::testing::Test {
 protected:
  // Every test writes into this folder, so none may run without it.
  void SetUp() override { ASSERT_TRUE(m_folder.isDirectory()); }

  // A small picture of one colour, so that a loaded image tells which file it came from.
  void WritePicture(const juce::String& name, juce::Colour colour, int width = 6, int height = 4) {
    // The image is created uncleared and then filled with the colour, so every pixel holds it and
    // any pixel shows which file was loaded.
    juce::Image image(juce::Image::ARGB, width, height, false);
    image.clear(image.getBounds(), colour);
    auto file = m_folder.getChildFile(name);
    // A JUCE FileOutputStream on an existing file writes at its end, so the old file is deleted
    // first and a rewritten picture replaces it.
    file.deleteFile();
    juce::FileOutputStream out(file);
    ASSERT_TRUE(out.openedOk());
    ASSERT_TRUE(juce::PNGImageFormat().writeImageToStream(image, out));
  }

  // Gives each case index its own opaque colour, because the red channel 10 * index differs for
  // each of the 23 cases. Index 3 gives (30, 234, 10).
  static juce::Colour ColourFor(int index) {
    return juce::Colour(static_cast<juce::uint8>(10 * index), static_cast<juce::uint8>(255 - 7 * index),
                        static_cast<juce::uint8>(3 * index + 1));
  }

  juce::ScopedJuceInitialiser_GUI m_juce;
  qmz::testing::TempFolder m_scopedFolder;
  // This member is declared after m_scopedFolder, so it is initialised from an already built
  // folder.
  const juce::File m_folder = m_scopedFolder.File();
};

using Getter = std::function<juce::Image(qmz::AssetManager&)>;

struct GetterCase {
  const char* what;
  Getter getter;
  const char* file;
};

// File names keep their blanks and mixed case exactly as the getters must request them.
std::vector<GetterCase> GetterCases() {
  using A = qmz::AssetManager;
  return {
      {"fan max", [](A& a) { return a.GetFanImage(true); }, "fan_max.png"},
      {"fan normal", [](A& a) { return a.GetFanImage(false); }, "fan_normal.png"},
      {"touchpad locked", [](A& a) { return a.GetTouchpadImage(true); }, "touchpad_off.png"},
      {"touchpad free", [](A& a) { return a.GetTouchpadImage(false); }, "touchpad_on.png"},
      {"fn locked", [](A& a) { return a.GetFnLockImage(true); }, "fnlock.png"},
      {"fn unlocked", [](A& a) { return a.GetFnLockImage(false); }, "fn unlock.png"},
      {"camera on", [](A& a) { return a.GetCameraImage(true); }, "camera_on.png"},
      {"camera off", [](A& a) { return a.GetCameraImage(false); }, "camera_off.png"},
      {"microphone muted", [](A& a) { return a.GetMicrophoneImage(true); }, "mic off.png"},
      {"microphone live", [](A& a) { return a.GetMicrophoneImage(false); }, "mic.png"},
      {"num lock on", [](A& a) { return a.GetNumLockImage(true); }, "NumLock_ON.png"},
      {"num lock off", [](A& a) { return a.GetNumLockImage(false); }, "NumLock_OFF.png"},
      {"caps lock on", [](A& a) { return a.GetCapsLockImage(true); }, "CapsLock_ON.png"},
      {"caps lock off", [](A& a) { return a.GetCapsLockImage(false); }, "CapsLock_OFF.png"},
      {"scroll lock on", [](A& a) { return a.GetScrollLockImage(true); }, "ScrollLock_ON.png"},
      {"scroll lock off", [](A& a) { return a.GetScrollLockImage(false); }, "ScrollLock_OFF.png"},
      {"turbo", [](A& a) { return a.GetTurboModeImage(); }, "turbo.png"},
      {"game", [](A& a) { return a.GetGameModeImage(); }, "game.png"},
      {"normal", [](A& a) { return a.GetNormalModeImage(); }, "normal.png"},
      {"play/pause", [](A& a) { return a.GetPlayPauseImage(); }, "play_pause.png"},
      {"stop", [](A& a) { return a.GetStopImage(); }, "stop.png"},
      {"previous", [](A& a) { return a.GetPrevImage(); }, "prev.png"},
      {"next", [](A& a) { return a.GetNextImage(); }, "next.png"},
  };
}

TEST_F(AssetManagerTest, EachGetterLoadsItsOwnFile) {
  const auto cases = GetterCases();
  // All files exist before the manager is built, and each has the colour of its case index.
  for (size_t i = 0; i < cases.size(); ++i) WritePicture(cases[i].file, ColourFor(static_cast<int>(i)));
  qmz::AssetManager assets(m_folder);
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto image = cases[i].getter(assets);
    ASSERT_TRUE(image.isValid()) << cases[i].what;
    EXPECT_EQ(6, image.getWidth()) << cases[i].what;
    // A match at pixel (2, 2) proves the getter read its own file and not another case's file.
    EXPECT_EQ(ColourFor(static_cast<int>(i)).getARGB(), image.getPixelAt(2, 2).getARGB()) << cases[i].what;
  }
}

TEST_F(AssetManagerTest, NamesWithBlanksAreNotUnderscored) {
  // Files under look-alike names must not serve the pictures whose names hold a blank.
  WritePicture("mic_off.png", juce::Colours::red);
  WritePicture("fn_unlock.png", juce::Colours::red);
  WritePicture("fnunlock.png", juce::Colours::red);
  qmz::AssetManager assets(m_folder);
  EXPECT_TRUE(assets.GetMicrophoneImage(true).isNull());
  EXPECT_TRUE(assets.GetFnLockImage(false).isNull());
  // This file is written after the manager was built, yet the next call finds it, so lookup
  // happens per call.
  WritePicture("mic off.png", juce::Colours::blue);
  EXPECT_EQ(juce::Colours::blue.getARGB(), assets.GetMicrophoneImage(true).getPixelAt(0, 0).getARGB());
}

TEST_F(AssetManagerTest, MissingOrUndecodableFileGivesNullImageWithoutLogLine) {
  m_folder.getChildFile("broken.png").replaceWithText("not a picture");
  m_folder.getChildFile("empty.png").create();
  // Capture starts after the files are written, so only lines from the loads below are counted.
  CapturedLog::Install();
  struct Case {
    const char* what;
    juce::File folder;
    const char* name;
  } cases[] = {
      {"missing file", m_folder, "stop.png"},
      {"not a picture", m_folder, "broken.png"},
      {"empty file", m_folder, "empty.png"},
      {"missing folder", m_folder.getChildFile("nowhere"), "stop.png"},
  };
  for (const auto& c : cases) {
    qmz::AssetManager assets(c.folder);
    EXPECT_TRUE(assets.GetImage(c.name).isNull()) << c.what;
  }
  EXPECT_EQ(0u, CapturedLog::Entries().size());
  // The capture does see a line that is written.
  LOG(INFO) << "AssetManagerTest probe";
  EXPECT_EQ(1u, CapturedLog::Entries().size());
}

TEST_F(AssetManagerTest, DecodedPictureIsServedFromTheCache) {
  WritePicture("play_pause.png", juce::Colours::green);
  qmz::AssetManager assets(m_folder);
  {
    // The images live only inside this block, so they are unused when releaseUnusedImages runs
    // afterwards.
    const auto first = assets.GetPlayPauseImage();
    ASSERT_TRUE(first.isValid());

    // The file changes on disk: the cache still serves the picture decoded first, to any manager of the folder.
    WritePicture("play_pause.png", juce::Colours::red);
    const auto second = assets.GetPlayPauseImage();
    qmz::AssetManager other(m_folder);
    const auto third = other.GetImage("play_pause.png");
    // juce::Image equality compares the shared pixel data, so equal images mean one cached object.
    EXPECT_EQ(first, second);
    EXPECT_EQ(first, third);
    EXPECT_EQ(juce::Colours::green.getARGB(), second.getPixelAt(0, 0).getARGB());
  }

  // Once the cache has let go of the unused picture, the file is read again.
  juce::ImageCache::releaseUnusedImages();
  EXPECT_EQ(juce::Colours::red.getARGB(), assets.GetPlayPauseImage().getPixelAt(0, 0).getARGB());
}

TEST_F(AssetManagerTest, FailedLoadIsNotCached) {
  qmz::AssetManager assets(m_folder);
  // If the null result had been cached, the picture written next would never be returned.
  EXPECT_TRUE(assets.GetStopImage().isNull());
  WritePicture("stop.png", juce::Colours::yellow);
  const auto image = assets.GetStopImage();
  ASSERT_TRUE(image.isValid());
  EXPECT_EQ(juce::Colours::yellow.getARGB(), image.getPixelAt(0, 0).getARGB());
}

}  // namespace
