#include "Common/channel_message.h"

#include <climits>

namespace qmz {

namespace {

const juce::Identifier kCommand("Command");
const juce::Identifier kData("Data");

// The channel's messages are one object deep; the room above that is for further members.
constexpr int kMaxNesting = 16;

// One step over a white-space character as the parser takes it: a lead byte's whole length, whatever
// follows it. False when that step would pass the end of the text.
bool StepOverWhitespace(juce::CharPointer_UTF8& p) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(p.getAddress());
  size_t length = 1;
  if (bytes[0] >= 0x80) {
    for (uint8_t bit = 0x40; (bytes[0] & bit) != 0 && bit > 0x8; bit = static_cast<uint8_t>(bit >> 1)) ++length;
  }
  for (size_t i = 1; i < length; ++i) {
    if (bytes[i] == 0) return false;
  }
  p = juce::CharPointer_UTF8(reinterpret_cast<const char*>(bytes + length));
  return true;
}

// Whether JUCE's JSON parser must not be given the text. It recurses once per level of nesting, so a
// first value that opens more than kMaxNesting objects and arrays inside each other is refused. And
// where a value begins with a minus sign it takes the next character after white space as a digit,
// whatever it is, also the end of the text, and then reads on past the end: such a text is refused too;
// so is one where a step over white space (a lead byte's whole length) would pass the end.
// The scan reads characters as the parser does and follows it: a quote where a value or a member name
// begins opens a string (a bracket inside does not count), the character after such a minus sign is
// skipped, and the scan ends where the first value closes, since the parser reads no further.
bool IsBeyondTheParser(const juce::String& text) {
  int depth = 0;
  juce::juce_wchar previous = 0;  // the last character outside strings that is not white space
  for (auto p = text.getCharPointer(); !p.isEmpty();) {
    if (juce::CharacterFunctions::isWhitespace(*p)) {
      if (!StepOverWhitespace(p)) return true;
      continue;
    }
    const juce::juce_wchar c = p.getAndAdvance();
    const bool valueBegins = previous == '[' || previous == ',' || previous == ':';
    const bool nameBegins = previous == '{';
    previous = c;
    if ((c == '"' || c == '\'') && (valueBegins || nameBegins)) {
      while (!p.isEmpty()) {
        const juce::juce_wchar inside = p.getAndAdvance();
        if (inside == c) break;
        if (inside == '\\' && !p.isEmpty()) p.getAndAdvance();
      }
    } else if (c == '-' && valueBegins) {
      while (juce::CharacterFunctions::isWhitespace(*p)) {
        if (!StepOverWhitespace(p)) return true;
      }
      if (p.isEmpty()) return true;
      p.getAndAdvance();
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxNesting) return true;
    } else if (c == '}' || c == ']') {
      if (--depth <= 0) break;
    }
  }
  return false;
}

// The member's value as var's integer conversion gives it, except that a number with a fraction or an
// exponent beyond the int range clamps to it (and one that is no number reads as the largest), since
// converting such a number to int is undefined.
int IntValue(const juce::var& value) {
  if (value.isDouble()) {
    const double number = value;
    if (!(number < static_cast<double>(INT_MAX))) return INT_MAX;
    if (number <= static_cast<double>(INT_MIN)) return INT_MIN;
  }
  return static_cast<int>(value);
}

juce::var MakePayload(uint8_t command, const juce::String& data) {
  auto* object = new juce::DynamicObject();
  object->setProperty(kCommand, static_cast<int>(command));
  object->setProperty(kData, data);
  return juce::var(object);
}

}  // namespace

ChannelMessage::ChannelMessage(uint8_t command, const juce::String& data)
    : Command(command), Data(data), Payload(MakePayload(command, data)) {}

ChannelMessage::ChannelMessage(ChannelCommand command, const juce::String& data)
    : ChannelMessage(static_cast<uint8_t>(command), data) {}

ChannelMessage::ChannelMessage(uint8_t command, const juce::String& data, const juce::var& payload)
    : Command(command), Data(data), Payload(payload) {}

ChannelMessage ChannelMessage::FromJson(const juce::String& text) {
  ChannelMessage invalid(ChannelCommand::Invalid, juce::String());
  if (IsBeyondTheParser(text)) return invalid;
  juce::var parsed;
  if (juce::JSON::parse(text, parsed).failed()) return invalid;
  auto* object = parsed.getDynamicObject();
  if (object == nullptr) return invalid;
  if (!object->hasProperty(kCommand) || !object->hasProperty(kData)) return invalid;
  const auto command = static_cast<uint8_t>(IntValue(object->getProperty(kCommand)) & 0xFF);
  return ChannelMessage(command, object->getProperty(kData).toString(), parsed);
}

juce::String ChannelMessage::ToJson() const {
  juce::MemoryOutputStream stream;
  stream.setNewLineString("\r\n");
  juce::JSON::writeToStream(stream, Payload, false, 15);
  return stream.toUTF8();
}

juce::String UsageModeData(UsageMode mode) {
  const UsageMode sent = mode == UsageMode::Turbo || mode == UsageMode::Game ? mode : UsageMode::Normal;
  return juce::String(static_cast<int>(sent));
}

std::wstring GetUserProcessExitEventName(uint32_t sessionId) {
  return L"Global\\{5284CC0A-2A38-4F23-9FC0-7547A5B2FBF8}-" + std::to_wstring(sessionId);
}

}  // namespace qmz
