// The agent's core: the connection to the service, the keyboard hook and the OSD window of one session.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <juce_core/juce_core.h>

#include "Common/channel_message.h"
#include "PivaloAgent/Source/osd_type.h"

namespace qmz {

class AssetManager;
class KeyboardHookManager;
class OSDWindow;
class WebSocketClient;
struct KeyboardInfo;

// Reads the DWORD "Enabled" of the precision touchpad status under HKEY_CURRENT_USER into enabled
// (true when it is 1); false, with enabled left as it was, when the value cannot be read.
bool IsTouchpadEnabled(bool& enabled);

// The picture of a service command: nothing for codes that show nothing (104, and codes outside
// 101 to 107); OSDType::None hides the picture on screen. Reads the touchpad state for 101.
std::optional<OSDType> OSDTypeOfCommand(const ChannelMessage& message);

// The picture of a key event: only releases of the media keys and of the lock keys show one. Reads
// the toggle state of the lock keys.
std::optional<OSDType> OSDTypeOfKey(const KeyboardInfo& info);

class VanticUserProcess {
 public:
  VanticUserProcess();
  ~VanticUserProcess();

  // Message thread, once: records the session, starts the client, makes the pictures' window and
  // installs the keyboard hook. False only when the asset manager could not be made.
  bool Initialize();
  bool InitializeAssetManager();
  void InitializeOSDWindow();

  // Clears the client's handlers, stops and deletes the client, removes the keyboard hook.
  void Uninitialize();

  // WebSocket client thread.
  void OnWebSocketConnectionMade(WebSocketClient& client);
  void OnWebSocketConnectionLost(WebSocketClient& client);
  void OnWebSocketMessage(WebSocketClient& client, const std::string& message);
  void HandleServiceCommand(const ChannelMessage& message);

  // Message thread, inside the keyboard hook: hands a picture key's release to the message loop and
  // returns at once; never swallows the key.
  bool OnKeyboardHook(const KeyboardInfo& info);

 private:
  bool InitializeWebSocket();
  void InitializeKeyboardHookManager();
  void StopWebSocketClient();
  // Has the message thread show the picture `pick` gives there, if any, while the core and its OSD window
  // exist. A pick still waiting for the message thread is replaced: its picture would be replaced at once,
  // and a burst of events does not queue a show per event ahead of the keyboard hook's calls.
  void ShowOnMessageThread(std::function<std::optional<OSDType>()> pick);

  std::unique_ptr<WebSocketClient> m_webSocketClient;
  std::shared_ptr<AssetManager> m_assetManager;
  std::unique_ptr<OSDWindow> m_osdWindow;
  std::unique_ptr<KeyboardHookManager> m_keyboardHookManager;
  uint32_t m_sessionId;
  std::mutex m_pendingPickMutex;
  std::function<std::optional<OSDType>()> m_pendingPick;  // posted, not yet taken by the message thread

  // The posted display calls reach the core through weak references, made on the client's thread.
  JUCE_DECLARE_WEAK_REFERENCEABLE(VanticUserProcess)
  JUCE_DECLARE_NON_COPYABLE(VanticUserProcess)
};

}  // namespace qmz
