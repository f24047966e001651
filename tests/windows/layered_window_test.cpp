// The OSD window on Windows: a layered, topmost window that shows its picture on the screen without
// taking the activation, and fades to alpha 0.
#include <gtest/gtest.h>

#include <memory>

#include "PivaloAgent/Source/asset_manager.h"
#include "PivaloAgent/Source/osd_window.h"
#include "Platform/windows_api.h"

namespace {

// Runs the thread's messages (JUCE's message thread is this one) for the time given.
void PumpMessages(DWORD milliseconds) {
  const DWORD start = GetTickCount();
  do {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    Sleep(5);
  } while (GetTickCount() - start < milliseconds);
}

juce::File AssetsFolder() {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  return juce::File(juce::String(self)).getParentDirectory().getSiblingFile("Pivalo").getChildFile("Assets");
}

// The screen's pixel, as every other program on the desktop sees it.
COLORREF ScreenPixel(juce::Point<int> at) {
  HDC screen = GetDC(nullptr);
  const COLORREF pixel = GetPixel(screen, at.x, at.y);
  ReleaseDC(nullptr, screen);
  return pixel;
}

TEST(WindowsOsdWindowTest, TopmostLayeredAndNeverActivated) {
  juce::ScopedJuceInitialiser_GUI gui;
  {
    HWND before = GetForegroundWindow();
    qmz::OSDWindow window(std::make_shared<qmz::AssetManager>(AssetsFolder()));
    EXPECT_EQ(nullptr, window.getPeer()) << "no window before the first picture";

    window.ShowOSD(qmz::OSDType::FanMax);
    auto* peer = window.getPeer();
    ASSERT_NE(nullptr, peer);
    HWND hwnd = static_cast<HWND>(peer->getNativeHandle());
    ASSERT_TRUE(IsWindow(hwnd));
    PumpMessages(300);
    const LONG_PTR style = GetWindowLongPtrW(hwnd, GWL_EXSTYLE);
    EXPECT_TRUE(IsWindowVisible(hwnd));
    EXPECT_NE(0, style & WS_EX_TOPMOST) << std::hex << style;
    EXPECT_NE(0, style & WS_EX_LAYERED) << std::hex << style;
    EXPECT_NE(hwnd, GetForegroundWindow());
    EXPECT_EQ(before, GetForegroundWindow());
    EXPECT_NE(hwnd, GetActiveWindow());

    // The picture's plate, low in the middle of the window, is on the screen while the alpha is 1.
    const auto bounds = window.getScreenBounds();
    const juce::Point<int> plate(bounds.getCentreX(), bounds.getBottom() - 20);
    const COLORREF shown = ScreenPixel(plate);
    EXPECT_EQ(RGB(0x1c, 0x20, 0x26), shown) << std::hex << shown;

    // Shown for 1000 ms, faded out over 1000 ms, and never activated on the way; then the window is gone,
    // and with it JUCE's wait on the display's vertical blank.
    PumpMessages(2600);
    EXPECT_EQ(0.0f, window.getAlpha());
    EXPECT_EQ(before, GetForegroundWindow());
    EXPECT_FALSE(IsWindow(hwnd));
    EXPECT_EQ(nullptr, window.getPeer());
  }
}

}  // namespace
