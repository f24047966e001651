#include "screen_pictures.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include <juce_graphics/juce_graphics.h>

#include "program_test_support.h"

namespace qmz::testing {

namespace {

constexpr int kChannelTolerance = 24;  // per colour channel, for the screen's rounding and dithering
constexpr double kMatched = 0.02;      // at most this share of the expected picture's pixels may differ
constexpr double kApart = 0.02;        // and every other picture misses by this much more

// A picture's fully opaque pixels, the only ones whose colour on the screen does not depend on what lies
// under the window.
struct OpaquePixel {
  int x;
  int y;
  juce::PixelARGB colour;
};

struct Picture {
  juce::String file;
  int width;
  int height;
  std::vector<OpaquePixel> opaque;
};

Picture Load(const juce::File& file) {
  Picture picture{file.getFileName(), 0, 0, {}};
  const juce::Image image = juce::ImageFileFormat::loadFrom(file).convertedToFormat(juce::Image::ARGB);
  if (!image.isValid()) return picture;
  picture.width = image.getWidth();
  picture.height = image.getHeight();
  const juce::Image::BitmapData data(image, juce::Image::BitmapData::readOnly);
  for (int y = 0; y < data.height; ++y) {
    for (int x = 0; x < data.width; ++x) {
      const juce::PixelARGB colour = data.getPixelColour(x, y).getPixelARGB();
      if (colour.getAlpha() == 255) picture.opaque.push_back({x, y, colour});
    }
  }
  return picture;
}

const std::vector<Picture>& Pictures() {
  static const std::vector<Picture> pictures = [] {
    std::vector<Picture> loaded;
    for (const auto& entry : juce::RangedDirectoryIterator(InstallFolder().getChildFile("Assets"), false, "*.png")) {
      Picture picture = Load(entry.getFile());
      if (!picture.opaque.empty()) loaded.push_back(std::move(picture));
    }
    return loaded;
  }();
  return pictures;
}

// The screen's pixels in the rectangle, 0x00RRGGBB, rows from the top.
std::vector<juce::uint32> GrabScreen(const RECT& area) {
  const int width = area.right - area.left;
  const int height = area.bottom - area.top;
  std::vector<juce::uint32> pixels;
  if (width <= 0 || height <= 0) return pixels;
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (bitmap != nullptr) {
    HGDIOBJ old = SelectObject(memory, bitmap);
    if (BitBlt(memory, 0, 0, width, height, screen, area.left, area.top, SRCCOPY)) {
      GdiFlush();
      const auto* first = static_cast<const juce::uint32*>(bits);
      pixels.assign(first, first + static_cast<size_t>(width) * static_cast<size_t>(height));
    }
    SelectObject(memory, old);
    DeleteObject(bitmap);
  }
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  return pixels;
}

bool Close(juce::uint32 screen, juce::PixelARGB picture) {
  return std::abs(static_cast<int>((screen >> 16) & 0xff) - picture.getRed()) <= kChannelTolerance &&
         std::abs(static_cast<int>((screen >> 8) & 0xff) - picture.getGreen()) <= kChannelTolerance &&
         std::abs(static_cast<int>(screen & 0xff) - picture.getBlue()) <= kChannelTolerance;
}

// The share of the picture's opaque pixels that the screen misses with the picture's top left at (left, top)
// in the grabbed area; a pixel outside the area misses.
double Mismatch(const Picture& picture, int left, int top, const std::vector<juce::uint32>& screen, int width,
                int height) {
  size_t missed = 0;
  for (const OpaquePixel& pixel : picture.opaque) {
    const int x = left + pixel.x;
    const int y = top + pixel.y;
    if (x < 0 || y < 0 || x >= width || y >= height ||
        !Close(screen[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)], pixel.colour)) {
      ++missed;
    }
  }
  return static_cast<double>(missed) / static_cast<double>(picture.opaque.size());
}

}  // namespace

std::vector<PictureOnScreen> RankPicturesOnScreen(const RECT& window) {
  const int width = window.right - window.left;
  const int height = window.bottom - window.top;
  const std::vector<juce::uint32> screen = GrabScreen(window);
  std::vector<PictureOnScreen> ranking;
  if (screen.empty()) return ranking;
  for (const auto& picture : Pictures()) {
    // Centred on the bottom edge; a pixel either way for the rounding of the centre.
    const int left = (width - picture.width) / 2;
    const int top = height - picture.height;
    double best = 1.0;
    for (int dx = -1; dx <= 1; ++dx) {
      best = std::min(best, Mismatch(picture, left + dx, top, screen, width, height));
    }
    ranking.push_back({picture.file, best});
  }
  std::sort(ranking.begin(), ranking.end(),
            [](const PictureOnScreen& a, const PictureOnScreen& b) { return a.mismatch < b.mismatch; });
  return ranking;
}

bool WaitForPictureOnScreen(HWND window, const juce::String& file, DWORD milliseconds,
                            std::vector<PictureOnScreen>* seen) {
  const DWORD start = GetTickCount();
  for (;;) {
    RECT bounds{};
    seen->clear();
    if (GetWindowRect(window, &bounds)) *seen = RankPicturesOnScreen(bounds);
    if (seen->size() > 1 && (*seen)[0].file == file && (*seen)[0].mismatch <= kMatched &&
        (*seen)[1].mismatch >= (*seen)[0].mismatch + kApart) {
      return true;
    }
    if (GetTickCount() - start > milliseconds) return false;
    Sleep(50);  // another process paints the window: the screen is looked at again until the time passes
  }
}

juce::String Describe(const std::vector<PictureOnScreen>& ranking) {
  juce::String text;
  for (size_t i = 0; i < ranking.size() && i < 6; ++i) {
    text << ranking[i].file << " " << juce::String(ranking[i].mismatch, 3) << "; ";
  }
  return text.isEmpty() ? juce::String("nothing grabbed") : text;
}

}  // namespace qmz::testing
