#include "PivaloAgent/Source/osd_window.h"

#include "PivaloAgent/Source/osd_picture.h"
#include "Platform/window_alpha.h"

namespace qmz {

namespace {

constexpr int kDisplayMs = 1000;
constexpr int kFadeMs = 1000;

// The picture keeps its natural size, centred horizontally on the window's bottom edge.
const juce::RectanglePlacement kPlacement(juce::RectanglePlacement::xMid | juce::RectanglePlacement::yBottom |
                                          juce::RectanglePlacement::doNotResize);

// Where the picture's top left lies in the window.
juce::Point<int> PicturePosition(const juce::Image& picture, juce::Rectangle<int> localBounds) {
  return kPlacement.appliedTo(picture.getBounds().toFloat(), localBounds.toFloat()).getPosition().roundToInt();
}

}  // namespace

juce::Rectangle<int> OSDWindowBounds(juce::Rectangle<int> userArea) {
  auto area = userArea.reduced(200, 50);
  const auto top = static_cast<int>(static_cast<double>(static_cast<float>(area.getHeight())) * 0.75);
  area.removeFromTop(top);
  return area;
}

OSDWindow::OSDWindow(std::shared_ptr<AssetManager> assetManager) : m_assetManager(std::move(assetManager)) {
  auto& desktop = juce::Desktop::getInstance();
  desktop.setGlobalScaleFactor(1.0f);
  const auto* display = desktop.getDisplays().getPrimaryDisplay();
  setBounds(OSDWindowBounds(display != nullptr ? display->userArea : juce::Rectangle<int>()));
  // Neither the picture nor a click on it takes the keyboard focus (on Windows a click would activate it).
  setWantsKeyboardFocus(false);
  setMouseClickGrabsKeyboardFocus(false);
  // Before the window is made: set later, JUCE's X11 peer makes its window anew.
  setAlwaysOnTop(true);
  m_animator.addChangeListener(this);
}

OSDWindow::~OSDWindow() { m_animator.removeChangeListener(this); }

void OSDWindow::ShowOSD(OSDType type) {
  setAlpha(0.0f);
  setVisible(false);
  m_animator.cancelAllAnimations(true);

  const auto index = static_cast<unsigned int>(static_cast<int>(type)) - 1u;
  auto image = index > 22u ? juce::Image() : m_assetManager->GetImage(kOSDPictures[index].file);
  if (!image.isValid()) return LeaveDesktop();
  m_image = image;
  BeginDisplay();
}

void OSDWindow::BeginDisplay() {
  if (!isOnDesktop()) {
    addToDesktop(0, nullptr);
    // The picture must not take the keys that the user types on, nor move (Windows shows the window
    // without activation, where it was put).
    KeepDesktopWindowFromManager(*this);
  }
  setAlpha(1.0f);
  setVisible(true);
  PaintDesktopWindowNow(*this);
  startTimer(kDisplayMs);
}

void OSDWindow::timerCallback() {
  stopTimer();
  m_animator.animateComponent(this, getBounds(), 0.0f, kFadeMs, false, 0.0, 0.0);
}

void OSDWindow::changeListenerCallback(juce::ChangeBroadcaster*) {
  if (!m_animator.isAnimating() && getAlpha() <= 0.0f) LeaveDesktop();
}

void OSDWindow::LeaveDesktop() {
  if (isOnDesktop()) removeFromDesktop();
}

void OSDWindow::paint(juce::Graphics& g) {
  if (m_image.isNull()) return;
  g.drawImage(m_image, getLocalBounds().toFloat(), kPlacement);
}

void OSDWindow::alphaChanged() {
  juce::Component::alphaChanged();
  ApplyDesktopWindowAlpha(*this, m_image, PicturePosition(m_image, getLocalBounds()));
}

}  // namespace qmz
