// The OSD window on Windows: a layered, topmost window that shows its picture on the screen without
// taking the activation or the focus, not even on a click, and fades to alpha 0.
#include <gtest/gtest.h>

#include <memory>
#include <string>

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

// A top-level edit control that the user types into, away from the OSD window's place.
struct TypingWindow {
  HWND hwnd = CreateWindowExW(0, L"EDIT", L"", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100, 400, 200, nullptr, nullptr,
                              GetModuleHandleW(nullptr), nullptr);
  ~TypingWindow() {
    if (hwnd != nullptr) DestroyWindow(hwnd);
  }
  std::wstring Text() const {
    wchar_t text[64] = {};
    GetWindowTextW(hwnd, text, 64);
    return text;
  }
};

// A key's press and release, sent to the desktop's input.
bool Type(WORD virtualKey) {
  INPUT inputs[2] = {};
  for (INPUT& input : inputs) {
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = virtualKey;
  }
  inputs[1].ki.dwFlags = KEYEVENTF_KEYUP;
  return SendInput(2, inputs, sizeof(INPUT)) == 2;
}

// A left click of the mouse at a point of the screen.
bool Click(juce::Point<int> at) {
  const int width = GetSystemMetrics(SM_CXSCREEN);
  const int height = GetSystemMetrics(SM_CYSCREEN);
  INPUT inputs[3] = {};
  for (INPUT& input : inputs) {
    input.type = INPUT_MOUSE;
    input.mi.dx = MulDiv(at.x, 65536, width) + 1;
    input.mi.dy = MulDiv(at.y, 65536, height) + 1;
  }
  inputs[0].mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
  inputs[1].mi.dwFlags = MOUSEEVENTF_LEFTDOWN | MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
  inputs[2].mi.dwFlags = MOUSEEVENTF_LEFTUP | MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
  return SendInput(3, inputs, sizeof(INPUT)) == 3;
}

struct MouseDowns : juce::MouseListener {
  int count = 0;
  void mouseDown(const juce::MouseEvent&) override { ++count; }
};

// The window that has the focus keeps it, and the typing, when the user clicks on the picture, and after
// the picture has gone.
TEST(WindowsOsdWindowTest, AClickOnThePictureLeavesTheFocusAndTheTypingWhereTheyWere) {
  juce::ScopedJuceInitialiser_GUI gui;
  TypingWindow typing;
  ASSERT_NE(nullptr, typing.hwnd) << GetLastError();
  {
    auto window = std::make_unique<qmz::OSDWindow>(std::make_shared<qmz::AssetManager>(AssetsFolder()));
    MouseDowns downs;
    window->addMouseListener(&downs, false);
    // The window is on the desktop while a picture shows. Under Wine a process's first JUCE window takes
    // the foreground from the process's other windows while its first messages run: the user's window
    // takes it back after that, and the picture that is then clicked follows this one.
    window->ShowOSD(qmz::OSDType::FanMax);
    PumpMessages(300);
    ASSERT_NE(nullptr, window->getPeer());
    HWND hwnd = static_cast<HWND>(window->getPeer()->getNativeHandle());
    SetForegroundWindow(typing.hwnd);
    SetFocus(typing.hwnd);
    PumpMessages(300);
    ASSERT_EQ(typing.hwnd, GetForegroundWindow());
    ASSERT_TRUE(Type('1'));
    PumpMessages(200);
    ASSERT_EQ(L"1", typing.Text());

    window->ShowOSD(qmz::OSDType::FanMax);
    PumpMessages(300);
    const auto bounds = window->getScreenBounds();
    const juce::Point<int> plate(bounds.getCentreX(), bounds.getBottom() - 20);
    ASSERT_EQ(hwnd, WindowFromPoint(POINT{plate.x, plate.y}));
    ASSERT_TRUE(Click(plate));
    PumpMessages(300);
    EXPECT_EQ(1, downs.count) << "the click did not reach the picture";
    EXPECT_EQ(typing.hwnd, GetForegroundWindow());
    EXPECT_EQ(typing.hwnd, GetActiveWindow());
    EXPECT_EQ(typing.hwnd, GetFocus());
    ASSERT_TRUE(Type('2'));
    PumpMessages(200);
    EXPECT_EQ(L"12", typing.Text());

    // The picture fades out and the window leaves the desktop: the focus stays where it was.
    PumpMessages(2400);
    EXPECT_EQ(nullptr, window->getPeer());
    EXPECT_EQ(typing.hwnd, GetForegroundWindow());
    window->removeMouseListener(&downs);
    window.reset();
  }
  PumpMessages(200);
  EXPECT_EQ(typing.hwnd, GetForegroundWindow());
  ASSERT_TRUE(Type('3'));
  PumpMessages(200);
  EXPECT_EQ(L"123", typing.Text());
}

}  // namespace
