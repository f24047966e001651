// Draws the agent's 23 OSD pictures, the files and labels of the agent's picture table, into the folder
// named on the command line: a symbol and the label on a dark rounded plate, transparent around it. The
// text is set in the font file named on the command line, so that the pictures do not depend on the fonts
// of the machine that builds them.
//
// The pictures are 140 high: the OSD window is 147 high on a 1280 x 688 user area (1920 x 1080 at 150 %
// less a task bar), the smallest common one. Every on/off pair differs in the shape of its symbol, not
// only in colour.
#include <cstdio>

#include <juce_graphics/juce_graphics.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "PivaloAgent/Source/osd_picture.h"

namespace {

constexpr int kWidth = 260;
constexpr int kHeight = 140;
// The symbols are drawn in a 110 x 110 design box and scaled into the picture.
constexpr float kSymbolScale = 0.7f;
const juce::Point<float> kSymbolCentre(kWidth / 2.0f, 56.0f);
const juce::Rectangle<int> kLabelArea(14, 96, kWidth - 28, 30);

const juce::Colour kPlate(0xff1c2026);
const juce::Colour kPlateEdge(0xff3b434e);
const juce::Colour kInk(0xfff2f4f7);
const juce::Colour kDim(0xff5b6470);
const juce::Colour kOn(0xff34c759);
const juce::Colour kOff(0xffff453a);
const juce::Colour kHot(0xffff9f0a);
const juce::Colour kCool(0xff64d2ff);
const juce::Colour kTurbo(0xffff375f);
const juce::Colour kGame(0xffbf5af2);
const juce::Colour kNormal(0xff0a84ff);

// The typeface of every text; set once from the font file before anything is drawn.
juce::Typeface::Ptr g_typeface;

juce::Font TextFont(float height) { return juce::Font(g_typeface).withHeight(height); }

void Stroke(juce::Graphics& g, const juce::Path& path, juce::Colour colour, float width) {
  g.setColour(colour);
  g.strokePath(path, juce::PathStrokeType(width, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
}

// A red bar across the symbol, with a gap of plate colour so that it reads over any drawing.
void Slash(juce::Graphics& g, juce::Rectangle<float> box) {
  juce::Path line;
  line.startNewSubPath(box.getTopLeft().translated(6, 6));
  line.lineTo(box.getBottomRight().translated(-6, -6));
  Stroke(g, line, kPlate, 16.0f);
  Stroke(g, line, kOff, 8.0f);
}

void Fan(juce::Graphics& g, juce::Rectangle<float> box, juce::Colour colour) {
  const auto centre = box.getCentre();
  g.setColour(colour);
  for (int blade = 0; blade < 4; ++blade) {
    juce::Path path;
    path.addEllipse(-13.0f, -44.0f, 26.0f, 38.0f);
    path.applyTransform(juce::AffineTransform::rotation(juce::MathConstants<float>::halfPi * blade + 0.35f)
                            .translated(centre));
    g.fillPath(path);
  }
  g.fillEllipse(juce::Rectangle<float>(18.0f, 18.0f).withCentre(centre));
  g.setColour(kPlate);
  g.fillEllipse(juce::Rectangle<float>(8.0f, 8.0f).withCentre(centre));
}

// Fan at its maximum: the fan with rushing air on both sides.
void FanMax(juce::Graphics& g, juce::Rectangle<float> box, juce::Colour colour) {
  Fan(g, box, colour);
  const auto c = box.getCentre();
  juce::Path air;
  for (float side : {-1.0f, 1.0f}) {
    for (float radius : {54.0f, 66.0f}) {
      air.addCentredArc(c.x, c.y, radius, radius, 0.0f, side * juce::MathConstants<float>::halfPi - 0.55f,
                        side * juce::MathConstants<float>::halfPi + 0.55f, true);
    }
  }
  Stroke(g, air, colour, 6.0f);
}

void Touchpad(juce::Graphics& g, juce::Rectangle<float> box, juce::Colour colour) {
  const auto pad = juce::Rectangle<float>(88.0f, 66.0f).withCentre(box.getCentre());
  juce::Path outline;
  outline.addRoundedRectangle(pad, 10.0f);
  outline.startNewSubPath(pad.getX(), pad.getBottom() - 20.0f);
  outline.lineTo(pad.getRight(), pad.getBottom() - 20.0f);
  outline.startNewSubPath(pad.getCentreX(), pad.getBottom() - 20.0f);
  outline.lineTo(pad.getCentreX(), pad.getBottom());
  Stroke(g, outline, colour, 5.0f);
}

void Padlock(juce::Graphics& g, juce::Rectangle<float> box, bool locked, juce::Colour colour) {
  const auto body = juce::Rectangle<float>(70.0f, 50.0f).withCentre(box.getCentre().translated(0, 18));
  // Locked, both legs of the shackle stand in the body; open, it is lifted and its right leg is out.
  juce::Path shackle;
  const float left = body.getX() + 14.0f;
  const float right = body.getRight() - 14.0f;
  const float top = body.getY() - 18.0f - (locked ? 0.0f : 14.0f);
  shackle.startNewSubPath(left, body.getY());
  shackle.lineTo(left, top);
  shackle.addCentredArc((left + right) / 2, top, (right - left) / 2, (right - left) / 2, 0.0f,
                        -juce::MathConstants<float>::halfPi, juce::MathConstants<float>::halfPi);
  shackle.lineTo(right, locked ? body.getY() : top + 6.0f);
  Stroke(g, shackle, colour, 7.0f);
  g.setColour(colour);
  g.fillRoundedRectangle(body, 8.0f);
  g.setColour(kPlate);
  g.setFont(TextFont(30.0f));
  g.drawText("Fn", body, juce::Justification::centred, false);
}

void Camera(juce::Graphics& g, juce::Rectangle<float> box, juce::Colour colour) {
  const auto body = juce::Rectangle<float>(92.0f, 60.0f).withCentre(box.getCentre().translated(0, 6));
  juce::Path outline;
  outline.addRoundedRectangle(body, 10.0f);
  outline.addRoundedRectangle(body.getX() + 14.0f, body.getY() - 12.0f, 28.0f, 14.0f, 4.0f);
  Stroke(g, outline, colour, 5.0f);
  g.setColour(colour);
  g.drawEllipse(juce::Rectangle<float>(36.0f, 36.0f).withCentre(body.getCentre()), 5.0f);
  g.fillEllipse(juce::Rectangle<float>(12.0f, 12.0f).withCentre(body.getCentre()));
}

void Microphone(juce::Graphics& g, juce::Rectangle<float> box, juce::Colour colour) {
  const auto centre = box.getCentre();
  g.setColour(colour);
  g.fillRoundedRectangle(juce::Rectangle<float>(32.0f, 58.0f).withCentre(centre.translated(0, -14)), 16.0f);
  juce::Path holder;
  holder.addCentredArc(centre.x, centre.y - 4.0f, 28.0f, 28.0f, 0.0f, juce::MathConstants<float>::halfPi,
                       juce::MathConstants<float>::halfPi * 3.0f, true);
  holder.startNewSubPath(centre.x, centre.y + 24.0f);
  holder.lineTo(centre.x, centre.y + 40.0f);
  holder.startNewSubPath(centre.x - 20.0f, centre.y + 42.0f);
  holder.lineTo(centre.x + 20.0f, centre.y + 42.0f);
  Stroke(g, holder, colour, 5.0f);
}

void Bolt(juce::Graphics& g, juce::Rectangle<float> box, juce::Colour colour) {
  const auto c = box.getCentre();
  juce::Path bolt;
  bolt.startNewSubPath(c.x + 10, c.y - 48);
  bolt.lineTo(c.x - 30, c.y + 6);
  bolt.lineTo(c.x - 2, c.y + 6);
  bolt.lineTo(c.x - 12, c.y + 48);
  bolt.lineTo(c.x + 30, c.y - 8);
  bolt.lineTo(c.x + 2, c.y - 8);
  bolt.closeSubPath();
  g.setColour(colour);
  g.fillPath(bolt);
}

void Gamepad(juce::Graphics& g, juce::Rectangle<float> box, juce::Colour colour) {
  const auto pad = juce::Rectangle<float>(104.0f, 60.0f).withCentre(box.getCentre());
  juce::Path outline;
  outline.addRoundedRectangle(pad, 28.0f);
  Stroke(g, outline, colour, 5.0f);
  g.setColour(colour);
  const auto cross = juce::Point<float>(pad.getX() + 30.0f, pad.getCentreY());
  g.fillRect(juce::Rectangle<float>(24.0f, 8.0f).withCentre(cross));
  g.fillRect(juce::Rectangle<float>(8.0f, 24.0f).withCentre(cross));
  g.fillEllipse(juce::Rectangle<float>(11.0f, 11.0f).withCentre({pad.getRight() - 36.0f, pad.getCentreY() + 6}));
  g.fillEllipse(juce::Rectangle<float>(11.0f, 11.0f).withCentre({pad.getRight() - 22.0f, pad.getCentreY() - 6}));
}

void Gauge(juce::Graphics& g, juce::Rectangle<float> box, juce::Colour colour) {
  const auto c = box.getCentre().translated(0, 16);
  juce::Path arc;
  arc.addCentredArc(c.x, c.y, 46.0f, 46.0f, 0.0f, -juce::MathConstants<float>::halfPi * 1.2f,
                    juce::MathConstants<float>::halfPi * 1.2f, true);
  Stroke(g, arc, colour, 7.0f);
  juce::Path needle;
  needle.startNewSubPath(c);
  needle.lineTo(c.x - 8.0f, c.y - 34.0f);
  Stroke(g, needle, kInk, 5.0f);
  g.setColour(kInk);
  g.fillEllipse(juce::Rectangle<float>(14.0f, 14.0f).withCentre(c));
}

juce::Path Triangle(float left, float centreY, float width, float height, bool pointsRight) {
  juce::Path path;
  const float tip = pointsRight ? left + width : left;
  const float base = pointsRight ? left : left + width;
  path.addTriangle(base, centreY - height / 2, base, centreY + height / 2, tip, centreY);
  return path;
}

void PlayPause(juce::Graphics& g, juce::Rectangle<float> box) {
  const auto c = box.getCentre();
  g.setColour(kInk);
  g.fillPath(Triangle(c.x - 50, c.y, 44, 56, true));
  g.fillRoundedRectangle(c.x + 8, c.y - 28, 14, 56, 3);
  g.fillRoundedRectangle(c.x + 32, c.y - 28, 14, 56, 3);
}

void StopSymbol(juce::Graphics& g, juce::Rectangle<float> box) {
  g.setColour(kInk);
  g.fillRoundedRectangle(juce::Rectangle<float>(58.0f, 58.0f).withCentre(box.getCentre()), 6.0f);
}

void Skip(juce::Graphics& g, juce::Rectangle<float> box, bool forward) {
  const auto c = box.getCentre();
  g.setColour(kInk);
  if (forward) {
    g.fillPath(Triangle(c.x - 46, c.y, 34, 50, true));
    g.fillPath(Triangle(c.x - 12, c.y, 34, 50, true));
    g.fillRoundedRectangle(c.x + 26, c.y - 25, 10, 50, 2);
  } else {
    g.fillRoundedRectangle(c.x - 36, c.y - 25, 10, 50, 2);
    g.fillPath(Triangle(c.x - 22, c.y, 34, 50, false));
    g.fillPath(Triangle(c.x + 12, c.y, 34, 50, false));
  }
}

// A key cap with its legend and an indicator light in the corner: lit, the cap is filled and its light
// glows; unlit, the cap is an outline and its light a ring.
juce::Rectangle<float> KeyCap(juce::Rectangle<float> box) {
  return juce::Rectangle<float>(84.0f, 84.0f).withCentre(box.getCentre());
}

void LockKey(juce::Graphics& g, juce::Rectangle<float> box, const juce::String& legend, bool on) {
  const auto cap = KeyCap(box);
  if (on) {
    g.setColour(kInk);
    g.fillRoundedRectangle(cap, 12.0f);
  } else {
    juce::Path outline;
    outline.addRoundedRectangle(cap.reduced(2.5f), 10.0f);
    Stroke(g, outline, kDim, 5.0f);
  }
  g.setColour(on ? kPlate : kDim);
  g.setFont(TextFont(46.0f));
  g.drawText(legend, cap.reduced(6), juce::Justification::centred, false);
  const auto light = juce::Rectangle<float>(16.0f, 16.0f).withCentre(cap.getTopRight().translated(-15, 15));
  if (on) {
    g.setColour(kPlate);
    g.fillEllipse(light.expanded(3.0f));
    g.setColour(kOn);
    g.fillEllipse(light);
  } else {
    g.setColour(kDim);
    g.drawEllipse(light, 3.0f);
  }
}

void ScrollLegend(juce::Graphics& g, juce::Rectangle<float> box, bool on) {
  LockKey(g, box, "", on);
  const auto c = box.getCentre();
  juce::Path arrow;
  arrow.startNewSubPath(c.x, c.y - 24);
  arrow.lineTo(c.x, c.y + 22);
  arrow.startNewSubPath(c.x - 14, c.y + 8);
  arrow.lineTo(c.x, c.y + 22);
  arrow.lineTo(c.x + 14, c.y + 8);
  Stroke(g, arrow, on ? kPlate : kDim, 6.0f);
}

// The symbol of each picture.
void DrawSymbol(qmz::OSDType type, juce::Graphics& g, juce::Rectangle<float> b) {
  using T = qmz::OSDType;
  switch (type) {
    case T::None: return;
    case T::FanNormal: return Fan(g, b, kCool);
    case T::FanMax: return FanMax(g, b, kHot);
    case T::TouchpadOff: Touchpad(g, b, kDim); return Slash(g, b);
    case T::TouchpadOn: return Touchpad(g, b, kOn);
    case T::FnLock: return Padlock(g, b, true, kHot);
    case T::FnUnlock: return Padlock(g, b, false, kInk);
    case T::CameraOn: return Camera(g, b, kOn);
    case T::CameraOff: Camera(g, b, kDim); return Slash(g, b);
    case T::MicOff: Microphone(g, b, kDim); return Slash(g, b);
    case T::MicOn: return Microphone(g, b, kOn);
    case T::ModeTurbo: return Bolt(g, b, kTurbo);
    case T::ModeGame: return Gamepad(g, b, kGame);
    case T::ModeNormal: return Gauge(g, b, kNormal);
    case T::MediaPlayPause: return PlayPause(g, b);
    case T::MediaStop: return StopSymbol(g, b);
    case T::MediaPrev: return Skip(g, b, false);
    case T::MediaNext: return Skip(g, b, true);
    case T::NumLockOn: return LockKey(g, b, "1", true);
    case T::NumLockOff: return LockKey(g, b, "1", false);
    case T::CapsLockOn: return LockKey(g, b, "A", true);
    case T::CapsLockOff: return LockKey(g, b, "A", false);
    case T::ScrollLockOn: return ScrollLegend(g, b, true);
    case T::ScrollLockOff: return ScrollLegend(g, b, false);
  }
}

juce::Image Draw(const qmz::OSDPicture& picture) {
  juce::Image image(juce::Image::ARGB, kWidth, kHeight, true, juce::SoftwareImageType());
  juce::Graphics g(image);
  const auto plate = juce::Rectangle<float>(0, 0, kWidth, kHeight).reduced(3.0f);
  g.setColour(kPlate);
  g.fillRoundedRectangle(plate, 22.0f);
  g.setColour(kPlateEdge);
  g.drawRoundedRectangle(plate.reduced(1.0f), 21.0f, 2.0f);

  {
    juce::Graphics::ScopedSaveState state(g);
    g.addTransform(juce::AffineTransform::scale(kSymbolScale, kSymbolScale, kSymbolCentre.x, kSymbolCentre.y));
    DrawSymbol(picture.type, g, juce::Rectangle<float>(110.0f, 110.0f).withCentre(kSymbolCentre));
  }

  g.setColour(kInk);
  g.setFont(TextFont(20.0f));
  g.drawFittedText(picture.label, kLabelArea, juce::Justification::centred, 1, 0.8f);
  return image;
}

// Whether the data begins as a TrueType or OpenType font does: a known version tag and a table directory
// within the data. JUCE's typeface from memory does not survive data that FreeType cannot read.
bool LooksLikeFont(const juce::MemoryBlock& data) {
  const auto* bytes = static_cast<const juce::uint8*>(data.getData());
  if (data.getSize() < 12) return false;
  const auto tag = juce::ByteOrder::bigEndianInt(bytes);
  if (tag != 0x00010000u && tag != juce::ByteOrder::bigEndianInt("OTTO") && tag != juce::ByteOrder::bigEndianInt("true")) {
    return false;
  }
  const size_t tables = juce::ByteOrder::bigEndianShort(bytes + 4);
  return tables > 0 && 12 + 16 * tables <= data.getSize();
}

// The typeface in a font file; null when the file is missing or holds no font.
juce::Typeface::Ptr LoadTypeface(const juce::File& file) {
  juce::MemoryBlock data;
  if (!file.loadFileAsData(data) || !LooksLikeFont(data)) return nullptr;
  auto typeface = juce::Typeface::createSystemTypefaceFor(data.getData(), data.getSize());
  if (typeface == nullptr || typeface->getName().isEmpty()) return nullptr;
  return typeface;
}

bool Write(const juce::Image& image, const juce::File& file) {
  const auto partial = file.getSiblingFile(file.getFileName() + ".part");
  partial.deleteFile();
  {
    juce::FileOutputStream out(partial);
    if (!out.openedOk() || !juce::PNGImageFormat().writeImageToStream(image, out)) return false;
  }
  return partial.moveFileTo(file);
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FONT_FILE ASSETS_FOLDER\n", argv[0]);
    return 2;
  }
  juce::ScopedJuceInitialiser_GUI juce;
  struct TypefaceRelease {  // before JUCE shuts down
    ~TypefaceRelease() { g_typeface = nullptr; }
  } typefaceRelease;
  const auto cwd = juce::File::getCurrentWorkingDirectory();
  const juce::File fontFile = cwd.getChildFile(juce::String::fromUTF8(argv[1]));
  g_typeface = LoadTypeface(fontFile);
  if (g_typeface == nullptr) {
    std::fprintf(stderr, "cannot read the font %s\n", fontFile.getFullPathName().toRawUTF8());
    return 1;
  }
  const juce::File folder = cwd.getChildFile(juce::String::fromUTF8(argv[2]));
  if (!folder.createDirectory()) {
    std::fprintf(stderr, "cannot create %s\n", folder.getFullPathName().toRawUTF8());
    return 1;
  }
  for (const auto& picture : qmz::kOSDPictures) {
    const auto file = folder.getChildFile(picture.file);
    if (!Write(Draw(picture), file)) {
      std::fprintf(stderr, "cannot write %s\n", file.getFullPathName().toRawUTF8());
      return 1;
    }
  }
  return 0;
}
