// The service's one object: its life under the control manager or in a console, status reports, the TLS
// WebSocket server on its own thread, and the firmware listener that turns firmware events into broadcast
// messages.
#pragma once

#include <condition_variable>
#include <functional>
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

class PivaloService final : public IVeltraWMIEventListener {
 public:
  PivaloService();
  ~PivaloService();
  PivaloService(const PivaloService&) = delete;
  PivaloService& operator=(const PivaloService&) = delete;

  // Service mode, on the main thread: initialisation, then the dispatcher until the service has stopped;
  // true when the dispatcher ran.
  static bool Run(PivaloService& service);
  // Console mode (console_mode.cpp): the service's life on a worker thread until a character (or the end) of
  // standard input.
  static void RunAsConsole(PivaloService& service);
  // At the program's end: while a start-up or launch worker may still be launching the agent, the process ends here
  // with the exit code, its logs flushed and without the teardown of static objects the worker may use.
  static void EndProcessIfStartupWorkerRuns(int exitCode);

  // Firmware events (agent_messages.cpp), on COM worker threads: each posts one broadcast to the server
  // loop, or drops the event when no loop runs.
  void OnFanStatusChanged(bool fanMax) override;
  void OnTouchpadLocked(bool locked) override;
  void OnFnLockChanged(bool on) override;
  void OnMicrophoneKeyPressed() override;
  void OnUsageModeChanged(UsageMode mode) override;
  void OnCameraStatusChanged(bool on) override;

 private:
  friend class PivaloServiceTestAccess;

  static void WINAPI ServiceMain(DWORD argc, LPWSTR* argv);
  static DWORD WINAPI ServiceCtrlHandler(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context);

  // START_PENDING, OnStart, RUNNING; then the controls that waited for it may act.
  void ServiceStart();
  // STOP_PENDING, OnStop, STOPPED.
  void ServiceStop();
  void OnStart(DWORD argc, LPWSTR* argv);
  void OnStop();
  void OnShutdown();
  // CleanUp at most once per process; a second caller waits for the first run.
  void CleanUpOnce();
  bool CleanUp();
  void InitialCOM();
  void InitialWMIEvent();
  void InitialVeltraMachine();
  // Blocks a control until ServiceStart has made its SERVICE_RUNNING report.
  void WaitForStartReport();
  // stopThread with the 3000 ms limit; a killed server thread leaves its loop unreachable (server_thread.cpp).
  void EndServerThread();
  // The console worker's body (console_mode.cpp).
  void RunConsoleService(juce::Thread* thread);

  // Sets the current state, then reports the record with the checkpoint rules.
  BOOL ReportServiceStatus(DWORD currentState);
  // Reports the current state again.
  BOOL ReportServiceStatus();

  // The WebSocket server (server_thread.cpp): starts the server thread unless a server app exists.
  void StartWebSocketServer();
  // Hands the loop the task that closes the listening socket and every connection; before the server body
  // has set its loop, the request makes the body end without serving.
  void StopWebSocketServer();
  // The body of m_serverThread: builds the TLS app, listens, runs the loop until no socket is left.
  void RunWebSocketServer();

  // The route's message handler, on the server thread: a Hello subscribes the connection and is answered.
  juce::String OnWebSocketMessage(WebSocketConnection* ws, std::string_view message, WebSocketOpCode opCode);

  // On the server thread: publishes the message on "BroadcastAll".
  void BroadcastMessage(ChannelCommand command, const juce::String& data);
  // Posts the broadcast to the loop under m_loopMutex; false (the event is dropped) when no loop runs
  // (agent_messages.cpp).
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
  // Reads no member: the start-up worker calls it without the object.
  static bool StartUserProcess(const std::wstring& commandLine, DWORD sessionId);
  // StartUserProcess for a caller, then the caller's line: "<caller>() user process launched", or the ERROR
  // "<caller>() failed to launch user process". Reads no member either.
  static void StartUserProcessFor(const char* caller, DWORD sessionId);
  // StartUserProcessFor on a launch worker, so that a control handler returns at once (the control
  // manager waits for a handler 30 s at most, and every later control waits behind it).
  static void StartUserProcessDetached(const char* caller, DWORD sessionId);
  // Runs the work on a detached thread that EndProcessIfStartupWorkerRuns waits for as for the start-up
  // worker; when no thread can start, the ERROR "<caller>() failed to start the worker thread: ...".
  static void RunDetached(const char* caller, std::function<void()> work);
  bool StopUserProcess(DWORD sessionId);
  bool StopAllUserProcesses();
  // The session wait of the service-mode launcher, for the start-up worker.
  static bool WaitSessionToEnterActiveState(DWORD sessionId, int count, int intervalMs);

  boost::asio::io_context* m_loop;
  std::mutex m_loopMutex;
  // Set by StopWebSocketServer under m_loopMutex; the server body reads it there when it sets m_loop.
  bool m_serverStopRequested;
  std::unique_ptr<WebSocketServerApp> m_app;
  WorkerThreadT m_serverThread;
  SERVICE_STATUS_HANDLE m_statusHandle;
  SERVICE_STATUS m_serviceStatus;
  DWORD m_checkPoint;
  std::unique_ptr<VeltraWMIEvent> m_wmiEvent;
  // Set once ServiceStart has reported SERVICE_RUNNING; the control handler waits for it.
  std::mutex m_startMutex;
  std::condition_variable m_startCondition;
  bool m_startReported;

  static PivaloService* s_service;
  static bool s_consoleMode;
};

}  // namespace qmz
