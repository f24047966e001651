// The service's one object: status reports, the TLS WebSocket server on its own thread, and the firmware
// listener that turns firmware events into broadcast messages.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <juce_core/juce_core.h>

#include "Common/channel_message.h"
#include "Common/worker_thread.h"
#include "Platform/windows_api.h"
#include "PivaloService/Source/veltra_wmi_event.h"
#include "PivaloService/Source/websocket_server_app.h"

namespace qmz {

class PivaloService : public IVeltraWMIEventListener {
 public:
  PivaloService();
  ~PivaloService();
  PivaloService(const PivaloService&) = delete;
  PivaloService& operator=(const PivaloService&) = delete;

  // Firmware events, on COM worker threads: each posts one broadcast to the server loop, or drops the
  // event when no loop runs.
  void OnFanStatusChanged(bool fanMax) override;
  void OnTouchpadLocked(bool locked) override;
  void OnFnLockChanged(bool on) override;
  void OnMicrophoneKeyPressed() override;
  void OnUsageModeChanged(UsageMode mode) override;
  void OnCameraStatusChanged(bool on) override;

 private:
  friend class PivaloServiceTestAccess;

  // Sets the current state, then reports the record with the checkpoint rules.
  BOOL ReportServiceStatus(DWORD currentState);
  // Reports the current state again.
  BOOL ReportServiceStatus();

  // Starts the server thread unless a server app exists.
  void StartWebSocketServer();
  // Hands the loop the task that closes the listening socket and every connection; nothing without a loop.
  void StopWebSocketServer();
  // The body of m_serverThread: builds the TLS app, listens, runs the loop until no socket is left.
  void RunWebSocketServer();

  // The route's message handler, on the server thread: a Hello subscribes the connection and is answered.
  juce::String OnWebSocketMessage(WebSocketConnection* ws, std::string_view message, WebSocketOpCode opCode);

  // On the server thread: publishes the message on "BroadcastAll".
  void BroadcastMessage(ChannelCommand command, const juce::String& data);
  // Posts the broadcast to the loop under m_loopMutex; false (the event is dropped) when no loop runs.
  bool PostBroadcast(ChannelCommand command, const juce::String& data);

  // Session watch and agent control (session_watch.cpp): session-change notifications, the user control
  // codes 130 (start the agent in the active console session) and 131 (set that agent's exit event).
  void OnSessionChange(DWORD eventType, LPVOID eventData);
  void OnConsoleConnect(DWORD sessionId);
  void OnConsoleDisconnect(DWORD sessionId);
  void OnUserLogon(DWORD sessionId);
  void OnUserLogoff(DWORD sessionId);
  void OnUserUnlock(DWORD sessionId);
  void OnUserControlCode(DWORD controlCode);
  void HandleUserControlCodeAsync(DWORD controlCode);
  bool StartUserProcess(const std::wstring& commandLine, DWORD sessionId);
  bool StopUserProcess(DWORD sessionId);
  bool StopAllUserProcesses();

  boost::asio::io_context* m_loop;
  std::mutex m_loopMutex;
  std::unique_ptr<WebSocketServerApp> m_app;
  WorkerThreadT m_serverThread;
  SERVICE_STATUS_HANDLE m_statusHandle;
  SERVICE_STATUS m_serviceStatus;
  DWORD m_checkPoint;
  std::unique_ptr<VeltraWMIEvent> m_wmiEvent;

  static PivaloService* s_service;
  static bool s_consoleMode;
};

}  // namespace qmz
