// The service-agent channel: one ChannelMessage a WebSocket text frame, as a JSON object.
#pragma once

#include <cstdint>
#include <string>

#include <juce_core/juce_core.h>

namespace qmz {

// The port of the service's endpoint on the loopback host.
constexpr uint16_t kChannelPort = 6262;

// The usage mode; UsageModeChanged carries its value in decimal ("0", "1" or "2").
enum class UsageMode { Turbo = 0, Game = 1, Normal = 2 };

// The data of UsageModeChanged for the mode: a value that is neither Turbo nor Game is sent as Normal.
juce::String UsageModeData(UsageMode mode);

enum class ChannelCommand : uint8_t {
  Hello = 0,
  HelloReply = 1,
  TouchpadChanged = 101,
  FanChanged = 102,
  FnLockChanged = 103,
  Reserved = 104,
  MicrophoneChanged = 105,
  CameraChanged = 106,
  UsageModeChanged = 107,
  Invalid = 255,
};

struct ChannelMessage {
  ChannelMessage(uint8_t command, const juce::String& data);
  ChannelMessage(ChannelCommand command, const juce::String& data);

  // Unreadable text gives Command 255 (Invalid) with empty Data; never throws.
  static ChannelMessage FromJson(const juce::String& text);

  // The multi-line JSON text of Payload, CR LF line ends.
  juce::String ToJson() const;

  uint8_t Command;
  juce::String Data;
  juce::var Payload;

 private:
  ChannelMessage(uint8_t command, const juce::String& data, const juce::var& payload);
};

// "Global\{5284CC0A-2A38-4F23-9FC0-7547A5B2FBF8}-" followed by the session id in unsigned decimal.
std::wstring GetUserProcessExitEventName(uint32_t sessionId);

}  // namespace qmz
