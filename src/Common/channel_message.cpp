#include "Common/channel_message.h"

namespace qmz {

namespace {

const juce::Identifier kCommand("Command");
const juce::Identifier kData("Data");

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
  juce::var parsed;
  if (juce::JSON::parse(text, parsed).failed()) return invalid;
  auto* object = parsed.getDynamicObject();
  if (object == nullptr) return invalid;
  if (!object->hasProperty(kCommand) || !object->hasProperty(kData)) return invalid;
  const auto command = static_cast<uint8_t>(static_cast<int>(object->getProperty(kCommand)) & 0xFF);
  return ChannelMessage(command, object->getProperty(kData).toString(), parsed);
}

juce::String ChannelMessage::ToJson() const {
  juce::MemoryOutputStream stream;
  stream.setNewLineString("\r\n");
  juce::JSON::writeToStream(stream, Payload, false, 15);
  return stream.toUTF8();
}

std::wstring GetUserProcessExitEventName(uint32_t sessionId) {
  return L"Global\\{5284CC0A-2A38-4F23-9FC0-7547A5B2FBF8}-" + std::to_wstring(sessionId);
}

}  // namespace qmz
