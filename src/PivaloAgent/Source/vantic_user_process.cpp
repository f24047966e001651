#include "PivaloAgent/Source/vantic_user_process.h"

#include <juce_events/juce_events.h>

#include "PivaloAgent/Source/WebSocket/websocket_client.h"
#include "Common/logging.h"
#include "Common/text_number.h"
#include "Platform/session_api.h"
#include "Platform/user_api.h"
#include "Platform/windows_api.h"
#include "PivaloAgent/Source/asset_manager.h"
#include "PivaloAgent/Source/keyboard_hook.h"
#include "PivaloAgent/Source/osd_window.h"

namespace qmz {
namespace {

constexpr const char* kEndpointUrl = "wss://localhost";
constexpr const char* kTouchpadKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\PrecisionTouchPad\\Status";
constexpr uint32_t kNoSession = 0xFFFFFFFF;

// The key table: a media key's picture, or a lock key's ON picture (its OFF picture follows it).
struct KeyPicture {
  uint32_t virtualKey;
  bool extended;
  OSDType type;
  bool lockKey;
};

constexpr KeyPicture kKeyPictures[] = {
    {176, true, OSDType::MediaNext, false},       // next track
    {177, true, OSDType::MediaPrev, false},       // previous track
    {178, true, OSDType::MediaStop, false},       // stop
    {179, true, OSDType::MediaPlayPause, false},  // play/pause
    {144, true, OSDType::NumLockOn, true},        // Num Lock
    {20, false, OSDType::CapsLockOn, true},       // Caps Lock
    {145, false, OSDType::ScrollLockOn, true},    // Scroll Lock
};

// The table's entry of a key release; null for a press and for keys that show nothing.
const KeyPicture* KeyPictureOf(const KeyboardInfo& info) {
  if (!info.is_break) return nullptr;
  for (const KeyPicture& entry : kKeyPictures) {
    if (entry.virtualKey == info.virtual_key && entry.extended == info.is_extension) return &entry;
  }
  return nullptr;
}

OSDType UsageModeToOSDType(int mode) {
  if (mode == static_cast<int>(UsageMode::Turbo)) return OSDType::ModeTurbo;
  if (mode == static_cast<int>(UsageMode::Game)) return OSDType::ModeGame;
  if (mode == static_cast<int>(UsageMode::Normal)) return OSDType::ModeNormal;
  return OSDType::None;
}

// The ON picture when the lock key is toggled on, else the OFF picture that follows it.
OSDType LockKeyType(uint32_t virtualKey, OSDType onType) {
  const bool toggled = (GetKeyState(static_cast<int>(virtualKey)) & 1) != 0;
  return toggled ? onType : static_cast<OSDType>(static_cast<int>(onType) + 1);
}

const char* YesNo(bool value) { return value ? "Yes" : "No"; }

}  // namespace

bool IsTouchpadEnabled(bool& enabled) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, kTouchpadKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  DWORD value = 0;
  DWORD size = sizeof(value);
  if (RegQueryValueExA(key, "Enabled", nullptr, nullptr, reinterpret_cast<LPBYTE>(&value), &size) != ERROR_SUCCESS) {
    RegCloseKey(key);
    return false;
  }
  enabled = value == 1;
  RegCloseKey(key);
  return true;
}

std::optional<OSDType> OSDTypeOfCommand(const ChannelMessage& message) {
  switch (static_cast<ChannelCommand>(message.Command)) {
    case ChannelCommand::TouchpadChanged: {
      bool enabled = false;
      IsTouchpadEnabled(enabled);
      return enabled ? OSDType::TouchpadOn : OSDType::TouchpadOff;
    }
    case ChannelCommand::FanChanged:
      return WideTextToInt(message.Data) > 0 ? OSDType::FanMax : OSDType::FanNormal;
    case ChannelCommand::FnLockChanged:
      return WideTextToInt(message.Data) > 0 ? OSDType::FnLock : OSDType::FnUnlock;
    case ChannelCommand::MicrophoneChanged:
      return WideTextToInt(message.Data) > 0 ? OSDType::MicOff : OSDType::MicOn;
    case ChannelCommand::CameraChanged:
      return WideTextToInt(message.Data) > 0 ? OSDType::CameraOn : OSDType::CameraOff;
    case ChannelCommand::UsageModeChanged:
      return UsageModeToOSDType(WideTextToInt(message.Data));
    case ChannelCommand::Reserved:
    case ChannelCommand::Hello:
    case ChannelCommand::HelloReply:
    case ChannelCommand::Invalid:
      return std::nullopt;
  }
  return std::nullopt;  // a code that names no command
}

std::optional<OSDType> OSDTypeOfKey(const KeyboardInfo& info) {
  const KeyPicture* entry = KeyPictureOf(info);
  if (entry == nullptr) return std::nullopt;
  return entry->lockKey ? LockKeyType(entry->virtualKey, entry->type) : entry->type;
}

VanticUserProcess::VanticUserProcess() : m_sessionId(kNoSession) {
  // Made here, on the message thread, so that the client's thread only shares it, never creates it.
  masterReference.getSharedPointer(this);
}

// The client is stopped before it is deleted; then the members go in reverse order: the hook manager
// (removing a hook still installed), the OSD window, the asset manager.
VanticUserProcess::~VanticUserProcess() { StopWebSocketClient(); }

bool VanticUserProcess::Initialize() {
  DWORD session = kNoSession;
  ProcessIdToSessionId(GetCurrentProcessId(), &session);
  m_sessionId = session;
  LOG(INFO) << "User session id: " << m_sessionId;

  InitializeWebSocket();
  if (!InitializeAssetManager()) {
    LOG(ERROR) << "qmz::VanticUserProcess::Initialize() Initialize AssetManager failed!";
    return false;
  }
  InitializeOSDWindow();
  InitializeKeyboardHookManager();
  return true;
}

bool VanticUserProcess::InitializeWebSocket() {
  m_webSocketClient = std::make_unique<WebSocketClient>(kEndpointUrl, kChannelPort);
  m_webSocketClient->SetConnectionMadeHandler([this](WebSocketClient& client) { OnWebSocketConnectionMade(client); });
  m_webSocketClient->SetConnectionLostHandler([this](WebSocketClient& client) { OnWebSocketConnectionLost(client); });
  m_webSocketClient->SetMessageHandler([this](WebSocketClient& client, std::string_view message) {
    OnWebSocketMessage(client, std::string(message));
  });
  m_webSocketClient->Start();
  return true;
}

bool VanticUserProcess::InitializeAssetManager() {
  const juce::File folder =
      juce::File::getSpecialLocation(juce::File::currentExecutableFile).getParentDirectory().getChildFile("Assets");
  m_assetManager = std::make_shared<AssetManager>(folder);
  return m_assetManager != nullptr;
}

void VanticUserProcess::InitializeOSDWindow() { m_osdWindow = std::make_unique<OSDWindow>(m_assetManager); }

void VanticUserProcess::InitializeKeyboardHookManager() {
  m_keyboardHookManager = std::make_unique<KeyboardHookManager>();
  SetKeyboardHookCallback([this](const KeyboardInfo& info) { return OnKeyboardHook(info); });
  m_keyboardHookManager->Install();
}

void VanticUserProcess::StopWebSocketClient() {
  if (!m_webSocketClient) return;
  // Each setter returns once a running call of the handler it replaces is over; Stop returns once the
  // client's thread has ended, so the client is never deleted under a callback.
  m_webSocketClient->SetConnectionMadeHandler({});
  m_webSocketClient->SetConnectFailedHandler({});
  m_webSocketClient->SetConnectionLostHandler({});
  m_webSocketClient->SetMessageHandler({});
  m_webSocketClient->Stop("");
  m_webSocketClient.reset();
}

void VanticUserProcess::Uninitialize() {
  StopWebSocketClient();
  if (m_keyboardHookManager) m_keyboardHookManager->Uninstall();
}

void VanticUserProcess::OnWebSocketConnectionMade(WebSocketClient& client) {
  LOG(INFO) << "qmz::VanticUserProcess::OnWebSocketConnectionMade()";
  const ChannelMessage hello(ChannelCommand::Hello, juce::Uuid().toDashedString());
  client.Send(hello.ToJson().toStdString());
}

void VanticUserProcess::OnWebSocketConnectionLost(WebSocketClient&) {
  LOG(INFO) << "qmz::VanticUserProcess::OnWebSocketConnectionLost()";
}

void VanticUserProcess::OnWebSocketMessage(WebSocketClient&, const std::string& message) {
  LOG(INFO) << "qmz::VanticUserProcess::OnWebSocketMessage()";
  VLOG(5) << "qmz::VanticUserProcess::OnWebSocketMessagemessage: " << message;
  const ChannelMessage command = ChannelMessage::FromJson(juce::String::fromUTF8(message.data(),
                                                                                 static_cast<int>(message.size())));
  if (command.Command < static_cast<uint8_t>(ChannelCommand::TouchpadChanged) ||
      command.Command > static_cast<uint8_t>(ChannelCommand::UsageModeChanged)) {
    return;
  }
  if (WTSGetActiveConsoleSessionId() != m_sessionId) {
    LOG(WARNING) << "qmz::VanticUserProcess::OnWebSocketMessage() not the active session, ignore this message: "
                 << static_cast<int>(command.Command);
    return;
  }
  HandleServiceCommand(command);
}

void VanticUserProcess::HandleServiceCommand(const ChannelMessage& message) {
  const std::optional<OSDType> type = OSDTypeOfCommand(message);
  if (!type) return;
  ShowOnMessageThread([shown = *type] { return std::optional<OSDType>(shown); });
}

bool VanticUserProcess::OnKeyboardHook(const KeyboardInfo& info) {
  VLOG(7) << "qmz::VanticUserProcess::OnKeyboardHook"
          << "\n"
          << "\t scan_code    = " << static_cast<int32_t>(info.scan_code) << "\n"
          << "\t virtual_key  = " << static_cast<int32_t>(info.virtual_key) << "\n"
          << "\t flags        = " << static_cast<int32_t>(info.flags) << "\n"
          << "\t is_break     = " << YesNo(info.is_break) << "\n"
          << "\t is_extension = " << YesNo(info.is_extension);
  // Windows holds the key for every program of the desktop while the hook runs, and removes a hook that
  // overruns its time limit: the release is handled by the message loop right after the hook returns.
  if (KeyPictureOf(info) != nullptr) ShowOnMessageThread([info] { return OSDTypeOfKey(info); });
  return false;
}

void VanticUserProcess::ShowOnMessageThread(std::function<std::optional<OSDType>()> pick) {
  {
    std::lock_guard<std::mutex> lock(m_pendingPickMutex);
    const bool waiting = static_cast<bool>(m_pendingPick);
    m_pendingPick = std::move(pick);
    if (waiting) return;
  }
  juce::WeakReference<VanticUserProcess> core(this);
  const bool posted = juce::MessageManager::callAsync([core] {
    VanticUserProcess* self = core.get();
    if (self == nullptr) return;
    std::function<std::optional<OSDType>()> taken;
    {
      std::lock_guard<std::mutex> lock(self->m_pendingPickMutex);
      taken = std::move(self->m_pendingPick);
      self->m_pendingPick = nullptr;
    }
    if (!taken || !self->m_osdWindow) return;
    if (const std::optional<OSDType> type = taken()) self->m_osdWindow->ShowOSD(*type);
  });
  if (!posted) {  // no message loop: the next pick posts again
    std::lock_guard<std::mutex> lock(m_pendingPickMutex);
    m_pendingPick = nullptr;
  }
}

}  // namespace qmz
