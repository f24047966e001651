#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "PivaloAgent/Source/WebSocket/websocket_client.h"
#include "Common/channel_message.h"
#include "Platform/user_api.h"
#include "Platform/windows_api.h"
#include "PivaloAgent/Source/keyboard_hook.h"
#include "PivaloAgent/Source/vantic_user_process.h"
#include "support/small_stack_thread.h"
#include "testing/scoped_machine.h"
#include "support/wmi_test_support.h"

namespace {

using qmz::ChannelMessage;
using qmz::OSDType;

constexpr const wchar_t* kTouchpadKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\PrecisionTouchPad\\Status";

std::string Describe(const std::optional<OSDType>& type) {
  return type ? std::to_string(static_cast<int>(*type)) : std::string("nothing");
}

// Writes "Enabled" of the touchpad status key with a type and raw bytes.
void SetTouchpadValue(DWORD type, const std::vector<BYTE>& data) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kTouchpadKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, L"Enabled", 0, type, data.data(), static_cast<DWORD>(data.size())), ERROR_SUCCESS);
  RegCloseKey(key);
}

std::vector<BYTE> Dword(DWORD value) {
  const auto* bytes = reinterpret_cast<const BYTE*>(&value);
  return std::vector<BYTE>(bytes, bytes + sizeof(value));
}

class AgentCoreTest : public ::testing::Test {
 protected:
  winstandin::testing::ScopedMachine m_machine;
};

TEST_F(AgentCoreTest, ServiceCommandsMapToTheirPictures) {
  const struct {
    int command;
    const char* data;
    std::optional<OSDType> expected;
  } cases[] = {
      {102, "1", OSDType::FanMax},
      {102, "0", OSDType::FanNormal},
      {102, "", OSDType::FanNormal},
      {102, "x5", OSDType::FanNormal},
      {102, "-3", OSDType::FanNormal},
      {102, "2", OSDType::FanMax},
      {102, " 7abc", OSDType::FanMax},
      {102, "+1", OSDType::FanMax},
      {102, "99999999999999999999", OSDType::FanMax},
      {103, "1", OSDType::FnLock},
      {103, "0", OSDType::FnUnlock},
      {105, "1", OSDType::MicOff},
      {105, "0", OSDType::MicOn},
      {106, "1", OSDType::CameraOn},
      {106, "0", OSDType::CameraOff},
      {107, "0", OSDType::ModeTurbo},
      {107, "", OSDType::ModeTurbo},
      {107, "game", OSDType::ModeTurbo},
      {107, "1", OSDType::ModeGame},
      {107, "2", OSDType::ModeNormal},
      {107, "3", OSDType::None},
      {107, "-1", OSDType::None},
      {104, "1", std::nullopt},
      {0, "x", std::nullopt},
      {1, "x", std::nullopt},
      {108, "1", std::nullopt},
      {255, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.command) + " \"" + c.data + "\"");
    const ChannelMessage message(static_cast<uint8_t>(c.command), juce::String(c.data));
    EXPECT_EQ(Describe(qmz::OSDTypeOfCommand(message)), Describe(c.expected));
  }
}

TEST_F(AgentCoreTest, TouchpadPictureFollowsTheRegistryNotTheData) {
  const struct {
    const char* name;
    bool write;
    DWORD type;
    std::vector<BYTE> data;
    bool read;
    bool enabled;  // the flag afterwards, starting from true when read fails
    OSDType picture;
  } cases[] = {
      {"no value", false, 0, {}, false, true, OSDType::TouchpadOff},
      {"DWORD 1", true, REG_DWORD, Dword(1), true, true, OSDType::TouchpadOn},
      {"DWORD 0", true, REG_DWORD, Dword(0), true, false, OSDType::TouchpadOff},
      {"DWORD 2", true, REG_DWORD, Dword(2), true, false, OSDType::TouchpadOff},
      {"binary of one byte 1", true, REG_BINARY, {1}, true, true, OSDType::TouchpadOn},
      {"binary of 8 bytes", true, REG_BINARY, {1, 0, 0, 0, 0, 0, 0, 0}, false, true, OSDType::TouchpadOff},
      {"text \"1\"", true, REG_SZ, {'1', 0, 0, 0, 0, 0, 0, 0}, true, false, OSDType::TouchpadOff},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    winstandin::testing::ScopedMachine machine;
    if (c.write) SetTouchpadValue(c.type, c.data);
    bool flag = true;
    EXPECT_EQ(qmz::IsTouchpadEnabled(flag), c.read);
    EXPECT_EQ(flag, c.enabled);
    for (const char* data : {"0", "1"}) {
      EXPECT_EQ(Describe(qmz::OSDTypeOfCommand(ChannelMessage(uint8_t{101}, data))), Describe(c.picture));
    }
  }
}

// The firmware's touchpad key locks the touchpad, and the user's touchpad setting follows it before the
// event reaches the agent.
TEST_F(AgentCoreTest, TouchpadKeyOfTheFirmwareSetsTheValueThePictureReads) {
  const struct {
    const char* words;
    DWORD before;
    OSDType expected;
  } cases[] = {
      {"firmware touchpad locked", 1, OSDType::TouchpadOff},
      {"firmware touchpad unlocked", 0, OSDType::TouchpadOn},
      {"firmware raise touchpad locked", 1, OSDType::TouchpadOff},
      {"firmware raise 0d00000000000000000000000000000000000000000000000000000000000000", 0, OSDType::TouchpadOn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    SetTouchpadValue(REG_DWORD, Dword(c.before));
    ASSERT_EQ(m_machine.Winctl(c.words), 0);
    EXPECT_EQ(Describe(qmz::OSDTypeOfCommand(ChannelMessage(uint8_t{101}, "1"))), Describe(c.expected));
  }
}

qmz::KeyboardInfo Key(uint32_t virtualKey, bool extended, bool released) {
  return qmz::KeyboardInfo{virtualKey, 0, 0, 0, released, extended};
}

TEST_F(AgentCoreTest, MediaKeyReleasesMapToTheirPictures) {
  const struct {
    uint32_t virtualKey;
    bool extended;
    bool released;
    std::optional<OSDType> expected;
  } cases[] = {
      {176, true, true, OSDType::MediaNext},
      {177, true, true, OSDType::MediaPrev},
      {178, true, true, OSDType::MediaStop},
      {179, true, true, OSDType::MediaPlayPause},
      {179, true, false, std::nullopt},
      {176, false, true, std::nullopt},
      {179, false, true, std::nullopt},
      {144, false, true, std::nullopt},
      {20, true, true, std::nullopt},
      {145, true, true, std::nullopt},
      {20, false, false, std::nullopt},
      {65, false, true, std::nullopt},
      {65, true, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.virtualKey) + (c.extended ? " extended" : "") + (c.released ? " up" : " down"));
    EXPECT_EQ(Describe(qmz::OSDTypeOfKey(Key(c.virtualKey, c.extended, c.released))), Describe(c.expected));
  }
}

TEST_F(AgentCoreTest, LockKeyReleasesShowTheToggleState) {
  const struct {
    uint32_t virtualKey;
    bool extended;
    OSDType on;
    OSDType off;
  } cases[] = {
      {144, true, OSDType::NumLockOn, OSDType::NumLockOff},
      {20, false, OSDType::CapsLockOn, OSDType::CapsLockOff},
      {145, false, OSDType::ScrollLockOn, OSDType::ScrollLockOff},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.virtualKey);
    const SHORT before = GetKeyState(static_cast<int>(c.virtualKey));
    const std::optional<OSDType> type = qmz::OSDTypeOfKey(Key(c.virtualKey, c.extended, true));
    if (GetKeyState(static_cast<int>(c.virtualKey)) != before) continue;  // toggled meanwhile by someone else
    EXPECT_EQ(Describe(type), Describe((before & 1) != 0 ? c.on : c.off));
  }
}

// The agent reads each frame on its client's thread, which has a 1 MiB stack on Windows. A frame nested
// deeper than the channel needs reads as no command; the same message less deep is read (and ignored
// here, as this process's session is not the core's).
TEST_F(AgentCoreTest, DeepFrameReadsAsNoCommandOnAWindowsSizedStack) {
  wmitest::ScopedLogCapture capture;
  qmz::VanticUserProcess core;
  qmz::WebSocketClient client("wss://localhost", 6262);
  const std::string message = R"({"Command": 102, "Data": "1", "Extra": )";
  const std::string shallow = message + "[[1]]}";
  const std::string deep = message + std::string(8000, '[') + std::string(8000, ']') + "}";
  qmz::testing::RunOnWindowsSizedStack([&] {
    core.OnWebSocketMessage(client, deep);
    core.OnWebSocketMessage(client, shallow);
  });
  size_t reads = 0;
  size_t ignored = 0;
  for (const auto& line : wmitest::CapturedLog::TakeMessages()) {
    if (line == "qmz::VanticUserProcess::OnWebSocketMessage()") ++reads;
    if (line == "qmz::VanticUserProcess::OnWebSocketMessage() not the active session, ignore this message: 102") {
      ++ignored;
    }
  }
  EXPECT_EQ(2u, reads);
  EXPECT_EQ(1u, ignored);
}

}  // namespace
