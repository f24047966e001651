// The installed OSD pictures: their size against the window on common screens, on/off pairs that differ
// without colour, and their independence of the fonts of the machine that draws them.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "PivaloAgent/Source/osd_picture.h"
#include "PivaloAgent/Source/osd_window.h"
#include "support/temp_folder.h"

extern char** environ;

namespace {

using qmz::OSDType;

juce::File AssetsFolder() { return juce::File(PIVALO_ASSETS_DIR); }

juce::Image Load(const juce::File& file) { return juce::ImageFileFormat::loadFrom(file); }

// Runs the picture generator with the arguments and extra environment entries; its exit code, -1 when it
// could not run.
int RunGenerator(const std::vector<std::string>& arguments, const std::vector<std::string>& extraEnvironment) {
  std::vector<std::string> words{PIVALO_ASSET_GENERATOR};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment(extraEnvironment);
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(OSDPictureTest, EveryInstalledPictureFitsTheWindowOnTheSmallestCommonScreens) {
  const struct {
    const char* what;
    juce::Rectangle<int> userArea;
  } screens[] = {
      {"1920 x 1080 at 150 % less a task bar", {0, 0, 1280, 688}},
      {"1366 x 768 less a task bar", {0, 0, 1366, 728}},
      {"1920 x 1080 at 125 % less a task bar", {0, 0, 1536, 824}},
  };
  for (const auto& entry : qmz::kOSDPictures) {
    const auto picture = Load(AssetsFolder().getChildFile(entry.file));
    ASSERT_TRUE(picture.isValid()) << entry.file;
    for (const auto& screen : screens) {
      const auto window = qmz::OSDWindowBounds(screen.userArea);
      EXPECT_LE(picture.getWidth(), window.getWidth()) << entry.file << " on " << screen.what;
      EXPECT_LE(picture.getHeight(), window.getHeight()) << entry.file << " on " << screen.what;
    }
  }
}

// The symbol (the upper two thirds of a picture, above its label) as it reads without colour: light or dark.
std::vector<bool> SymbolInGrey(const juce::Image& picture) {
  std::vector<bool> light;
  for (int y = 0; y < picture.getHeight() * 2 / 3; ++y) {
    for (int x = 0; x < picture.getWidth(); ++x) {
      const auto colour = picture.getPixelAt(x, y);
      const float luma = 0.299f * colour.getRed() + 0.587f * colour.getGreen() + 0.114f * colour.getBlue();
      light.push_back(colour.getAlpha() >= 128 && luma >= 128.0f);
    }
  }
  return light;
}

TEST(OSDPictureTest, TheTwoPicturesOfEveryOnOffPairDifferInShape) {
  const struct {
    const char* on;
    const char* off;
  } pairs[] = {
      {"fan_max.png", "fan_normal.png"},    {"touchpad_on.png", "touchpad_off.png"},
      {"fnlock.png", "fn unlock.png"},      {"camera_on.png", "camera_off.png"},
      {"mic.png", "mic off.png"},           {"NumLock_ON.png", "NumLock_OFF.png"},
      {"CapsLock_ON.png", "CapsLock_OFF.png"}, {"ScrollLock_ON.png", "ScrollLock_OFF.png"},
  };
  for (const auto& pair : pairs) {
    const auto on = Load(AssetsFolder().getChildFile(pair.on));
    const auto off = Load(AssetsFolder().getChildFile(pair.off));
    ASSERT_TRUE(on.isValid() && off.isValid()) << pair.on;
    ASSERT_EQ(on.getBounds(), off.getBounds()) << pair.on;
    const auto a = SymbolInGrey(on);
    const auto b = SymbolInGrey(off);
    size_t different = 0;
    for (size_t i = 0; i < a.size(); ++i) different += a[i] != b[i];
    // At least one pixel in a hundred of the symbol area: a stroke or a glyph, not a few edge pixels.
    EXPECT_GE(different * 100, a.size()) << pair.on << " and " << pair.off << ": " << different << " of "
                                         << a.size() << " pixels differ in grey";
  }
}

bool SamePixels(const juce::Image& a, const juce::Image& b) {
  if (!a.isValid() || !b.isValid() || a.getBounds() != b.getBounds()) return false;
  for (int y = 0; y < a.getHeight(); ++y) {
    for (int x = 0; x < a.getWidth(); ++x) {
      if (a.getPixelAt(x, y) != b.getPixelAt(x, y)) return false;
    }
  }
  return true;
}

TEST(OSDPictureTest, PicturesAreTheSameWhateverFontsTheMachineHas) {
  juce::ScopedJuceInitialiser_GUI juce;
  qmz::testing::TempFolder work;
  // JUCE takes the machine's fonts from JUCE_FONT_PATH when it is set: none at all, or a serif face only.
  const auto noFonts = work.File().getChildFile("no fonts");
  const auto serifOnly = work.File().getChildFile("serif only");
  ASSERT_TRUE(noFonts.createDirectory());
  ASSERT_TRUE(serifOnly.createDirectory());
  ASSERT_TRUE(juce::File("/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf")
                  .copyFileTo(serifOnly.getChildFile("DejaVuSerif.ttf")));
  for (const auto& fonts : {noFonts, serifOnly}) {
    SCOPED_TRACE(fonts.getFileName());
    const auto out = work.File().getChildFile("Assets " + fonts.getFileName());
    ASSERT_EQ(0, RunGenerator({PIVALO_ASSET_FONT, out.getFullPathName().toStdString()},
                              {"JUCE_FONT_PATH=" + fonts.getFullPathName().toStdString()}));
    for (const auto& entry : qmz::kOSDPictures) {
      EXPECT_TRUE(SamePixels(Load(AssetsFolder().getChildFile(entry.file)), Load(out.getChildFile(entry.file))))
          << entry.file;
    }
  }
}

TEST(OSDPictureTest, WithoutItsFontTheGeneratorFailsAndWritesNothing) {
  qmz::testing::TempFolder work;
  const auto notAFont = work.File().getChildFile("not a font.ttf");
  ASSERT_TRUE(notAFont.replaceWithText("not a font"));
  for (const auto& font : {work.File().getChildFile("missing.ttf"), notAFont}) {
    SCOPED_TRACE(font.getFileName());
    const auto out = work.File().getChildFile("Assets");
    EXPECT_EQ(1, RunGenerator({font.getFullPathName().toStdString(), out.getFullPathName().toStdString()}, {}));
    EXPECT_FALSE(out.exists());
  }
}

}  // namespace
