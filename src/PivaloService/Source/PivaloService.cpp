#include "PivaloService/Source/PivaloService.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <system_error>
#include <thread>

#include <boost/asio/post.hpp>
#include <openssl/crypto.h>

#include "PivaloService/Source/WMI/Veltra/nb_wmi.h"
#include "PivaloService/Source/WMI/com_security.h"
#include "Common/logging.h"
#include "PivaloService/Source/microphone_util.h"
#include "PivaloService/Source/process_util_win32.h"
#include "Common/scope_guards.h"
#include "Platform/com_api.h"
#include "Platform/session_api.h"
#include "Platform/shell_path_api.h"
#include "Platform/thread_kill.h"
#include "PivaloService/Source/key_pass_phrase.h"

namespace qmz {

namespace {

// The endpoint is a channel between the service and the agents of this machine only.
constexpr const char* kListenAddress = "127.0.0.1";
constexpr const char* kTopic = "BroadcastAll";
constexpr DWORD kControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_SESSIONCHANGE;
constexpr const wchar_t* kServiceName = L"pivalosvc";
constexpr size_t kServiceNameBufferLength = 256;
constexpr int kServerThreadStopLimitMs = 3000;
constexpr int kConsoleWorkerStopLimitMs = 60000;
constexpr DWORD kConsolePollMs = 200;
constexpr DWORD kFirstUserControl = 128;
constexpr DWORD kLastUserControl = 254;

// Start-up workers that have not ended yet (one per service start).
std::atomic<int> g_startupWorkers{0};

// The full path of a file in the folder of the running executable, in UTF-8.
std::string PathBesideExecutable(const wchar_t* fileName) {
  return juce::String(GetPathBesideExecutable(fileName).c_str()).toStdString();
}

const char* Flag(bool value) { return value ? "1" : "0"; }

}  // namespace

PivaloService* PivaloService::s_service = nullptr;
bool PivaloService::s_consoleMode = false;

PivaloService::PivaloService()
    : m_loop(nullptr),
      m_statusHandle(nullptr),
      m_serviceStatus{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, kControlsAccepted, 0, 0, 0, 0},
      m_checkPoint(1),
      m_startReported(false) {
  LOG(INFO) << "qmz::PivaloService::PivaloService";
}

PivaloService::~PivaloService() {
  if (m_wmiEvent) m_wmiEvent->Stop();
  m_wmiEvent.reset();
  // The thread's function is not cleared under a running server: the server is ended first.
  if (m_serverThread.isThreadRunning()) {
    StopWebSocketServer();
    EndServerThread();
  }
  m_serverThread.ThreadFunction = nullptr;
}

bool PivaloService::Run(PivaloService& service) {
  LOG(INFO) << "qmz::PivaloService::Run() Current thread: " << GetCurrentThreadId();
  CleanupGuard exitLine([] { LOG(INFO) << "PivaloService::Run() exit!"; });
  s_service = &service;

  wchar_t serviceName[kServiceNameBufferLength] = {};
  std::wcsncpy(serviceName, kServiceName, kServiceNameBufferLength - 1);
  const SERVICE_TABLE_ENTRYW dispatchTable[] = {{serviceName, ServiceMain}, {nullptr, nullptr}};

  s_service->InitialCOM();
  s_service->InitialWMIEvent();
  s_service->InitialVeltraMachine();
  LOG(INFO) << "qmz::PivaloService::Run() initialization completed, calling StartServiceCtrlDispatcher()";
  return StartServiceCtrlDispatcherW(dispatchTable) == TRUE;
}

void PivaloService::RunAsConsole(PivaloService& service) {
  s_consoleMode = true;
  WorkerThreadT worker;
  worker.ThreadFunction = [&service](juce::Thread* thread) { service.RunConsoleService(thread); };
  worker.startThread();
  std::getchar();  // one character, or the end of the input
  worker.stopThread(kConsoleWorkerStopLimitMs);
}

void PivaloService::EndProcessIfStartupWorkerRuns(int exitCode) {
  if (g_startupWorkers.load() == 0) return;
  el::Loggers::flushAll();
  std::fflush(nullptr);
  std::_Exit(exitCode);
}

void PivaloService::RunConsoleService(juce::Thread* thread) {
  InitialCOM();
  InitialWMIEvent();
  InitialVeltraMachine();
  ServiceStart();
  while (!thread->threadShouldExit()) Sleep(kConsolePollMs);
  ServiceStop();
}

void WINAPI PivaloService::ServiceMain(DWORD, LPWSTR*) {
  LOG(INFO) << "qmz::PivaloService::ServiceMain() thread: " << GetCurrentThreadId();
  s_service->m_statusHandle = RegisterServiceCtrlHandlerExW(kServiceName, ServiceCtrlHandler, s_service);
  s_service->ServiceStart();
}

DWORD WINAPI PivaloService::ServiceCtrlHandler(DWORD control, DWORD eventType, LPVOID eventData, LPVOID) {
  PivaloService* service = s_service;
  if (control == SERVICE_CONTROL_STOP) {
    service->WaitForStartReport();
    service->ServiceStop();
  } else if (control == SERVICE_CONTROL_SHUTDOWN) {
    service->WaitForStartReport();
    service->OnShutdown();
    service->ReportServiceStatus(SERVICE_STOPPED);
  } else if (control == SERVICE_CONTROL_SESSIONCHANGE) {
    service->WaitForStartReport();
    service->OnSessionChange(eventType, eventData);
  } else if (control >= kFirstUserControl && control <= kLastUserControl) {
    service->WaitForStartReport();
    service->OnUserControlCode(control);
  }
  return NO_ERROR;
}

void PivaloService::WaitForStartReport() {
  std::unique_lock<std::mutex> lock(m_startMutex);
  m_startCondition.wait(lock, [this] { return m_startReported; });
}

void PivaloService::ServiceStart() {
  ReportServiceStatus(SERVICE_START_PENDING);
  OnStart(0, nullptr);
  ReportServiceStatus(SERVICE_RUNNING);
  // Notified under the lock: once a waiting control runs, this thread touches the object no more.
  std::lock_guard<std::mutex> lock(m_startMutex);
  m_startReported = true;
  m_startCondition.notify_all();
}

void PivaloService::ServiceStop() {
  ReportServiceStatus(SERVICE_STOP_PENDING);
  OnStop();
  ReportServiceStatus(SERVICE_STOPPED);
}

void PivaloService::OnStart(DWORD, LPWSTR*) {
  LOG(INFO) << "qmz::PivaloService::OnStart() Current thread: " << GetCurrentThreadId();
  StartWebSocketServer();

  // The worker holds nothing of the object, so it may outlive a stop.
  const auto worker = [] {
    const DWORD session = WTSGetActiveConsoleSessionId();
    LOG(INFO) << "OnStart() worker thread: active session: " << session;
    if (session == 0) {
      LOG(WARNING) << "OnStart() worker thread: invalied user session id: " << session;
    } else if (!WaitSessionToEnterActiveState(session, 5, 500)) {
      LOG(WARNING) << "OnStart() worker thread: the session did not become active: " << session;
    } else {
      StartUserProcessFor("OnStart", session);
    }
    g_startupWorkers.fetch_sub(1);
  };
  g_startupWorkers.fetch_add(1);
  try {
    std::thread(worker).detach();
  } catch (const std::system_error& error) {
    g_startupWorkers.fetch_sub(1);
    LOG(ERROR) << "qmz::PivaloService::OnStart() failed to start the worker thread: " << error.what();
  }
}

void PivaloService::OnStop() {
  LOG(INFO) << "qmz::PivaloService::OnStop() Current thread: " << GetCurrentThreadId();
  CleanUpOnce();
}

void PivaloService::OnShutdown() {
  LOG(INFO) << "qmz::PivaloService::OnShutdown";
  CleanUpOnce();
}

void PivaloService::CleanUpOnce() {
  static const bool cleanedUp = CleanUp();
  (void)cleanedUp;
}

bool PivaloService::CleanUp() {
  StopWebSocketServer();
  if (m_wmiEvent) m_wmiEvent->Stop();
  EndServerThread();
  StopAllUserProcesses();
  CoUninitialize();
  return true;
}

void PivaloService::EndServerThread() {
  if (m_serverThread.stopThread(kServerThreadStopLimitMs)) return;
  // Killed: the server body never freed its loop, and nothing may reach it any more.
  std::lock_guard<std::mutex> lock(m_loopMutex);
  m_loop = nullptr;
}

void PivaloService::InitialCOM() {
  const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(hr)) LOG(ERROR) << "CoInitializeEx() failed, hr = " << hr;
  if (!InitialWMICOMRunTimeSecurity()) {
    LOG(ERROR) << "InitialWMICOMRunTimeSecurity() failed. Current thread: " << GetCurrentThreadId();
  }
}

void PivaloService::InitialWMIEvent() {
  m_wmiEvent = std::make_unique<VeltraWMIEvent>();
  m_wmiEvent->AddListener(this);
  m_wmiEvent->Start();
}

void PivaloService::InitialVeltraMachine() {
  uint32_t output = 0;
  if (!SetXX(kVeltraWMIVersionFunction, kVeltraWMIVersionValue, &output)) {
    LOG(ERROR) << "qmz::PivaloService::InitialVeltraMachine() failed to set Veltra WMI version!";
  }
}

BOOL PivaloService::ReportServiceStatus(DWORD currentState) {
  m_serviceStatus.dwCurrentState = currentState;
  return ReportServiceStatus();
}

BOOL PivaloService::ReportServiceStatus() {
  m_serviceStatus.dwWin32ExitCode = 0;
  m_serviceStatus.dwWaitHint = 0;
  if (m_serviceStatus.dwCurrentState == SERVICE_RUNNING || m_serviceStatus.dwCurrentState == SERVICE_STOPPED) {
    m_checkPoint = 0;
    m_serviceStatus.dwCheckPoint = 0;
  } else {
    m_serviceStatus.dwCheckPoint = ++m_checkPoint;
  }
  return SetServiceStatus(m_statusHandle, &m_serviceStatus);
}

void PivaloService::StartWebSocketServer() {
  if (m_app) return;
  m_serverThread.ThreadFunction = [this](juce::Thread*) { RunWebSocketServer(); };
  m_serverThread.startThread();
}

void PivaloService::StopWebSocketServer() {
  std::lock_guard<std::mutex> lock(m_loopMutex);
  if (m_loop == nullptr) return;
  boost::asio::post(*m_loop, [this] {
    if (m_app) m_app->Close();
  });
}

void PivaloService::RunWebSocketServer() {
  SocketContextOptions options;
  // Not owned by a scope: a server thread killed while the loop runs leaves it allocated, so that nothing
  // that still points to it (m_app, a task being posted) meets freed memory.
  boost::asio::io_context* loop = nullptr;
  // JUCE's thread swallows what its body throws, so the body catches it and tears down on that way out
  // too: a failing TLS set-up or a throwing handler must not leave m_loop or m_app behind.
  try {
    WebSocketBehavior behavior;
    behavior.MaxPayloadLength = 16384;
    behavior.IdleTimeout = std::chrono::seconds(120);
    behavior.MaxBackpressure = 65536;
    behavior.Open = [](WebSocketConnection*) { LOG(INFO) << "Received. open"; };
    behavior.Message = [this](WebSocketConnection* ws, std::string_view message, WebSocketOpCode opCode) {
      OnWebSocketMessage(ws, message, opCode);
    };
    behavior.Drain = [](WebSocketConnection*) { LOG(INFO) << "Received. drain"; };
    behavior.Close = [](WebSocketConnection*, int code, std::string_view reason) {
      LOG(INFO) << "Received. close\n"
                << "  code   : " << code << "\n"
                << "  message: " << std::string(reason);
    };

    options.KeyFileName = PathBesideExecutable(L"server_key.pem");
    options.CertFileName = PathBesideExecutable(L"server_crt.pem");
    GetKeyPassPhrase(&options.Passphrase);  // without it the key does not load and listening fails below

    loop = new boost::asio::io_context(1);
    {
      std::lock_guard<std::mutex> lock(m_loopMutex);
      m_loop = loop;
    }
    m_app = std::make_unique<WebSocketServerApp>(*loop, options);
    OPENSSL_cleanse(options.Passphrase.data(), options.Passphrase.size());
    m_app->WebSocket(std::move(behavior));

    const auto onListen = [](boost::asio::ip::tcp::acceptor* listenSocket) {
      if (listenSocket != nullptr) {
        LOG(INFO) << "Listening on port: " << kChannelPort;
      } else {
        LOG(ERROR) << "Failed to listen on WebSocket port: " << kChannelPort;
      }
    };
    if (m_app->HasHttpContext()) {
      m_app->Listen(kListenAddress, kChannelPort, onListen);
    } else {
      onListen(nullptr);
    }

    loop->run();
  } catch (const std::exception& error) {
    LOG(ERROR) << "qmz::PivaloService::RunWebSocketServer() the server failed: " << error.what();
  } catch (...) {
    RethrowIfThreadKill();  // a server thread killed after its stop limit leaves its loop as it is
    LOG(ERROR) << "qmz::PivaloService::RunWebSocketServer() the server failed with an unknown exception";
  }

  OPENSSL_cleanse(options.Passphrase.data(), options.Passphrase.size());
  m_app.reset();
  {
    std::lock_guard<std::mutex> lock(m_loopMutex);
    m_loop = nullptr;
  }
  delete loop;  // tasks still queued are destroyed without running
  LOG(INFO) << "WebSocket server thread exit.";
}

juce::String PivaloService::OnWebSocketMessage(WebSocketConnection* ws, std::string_view message,
                                               WebSocketOpCode opCode) {
  if (opCode != WebSocketOpCode::Text) return {};
  const juce::String text = juce::String::fromUTF8(message.data(), static_cast<int>(message.size()));
  const ChannelMessage received = ChannelMessage::FromJson(text);
  if (received.Command != static_cast<uint8_t>(ChannelCommand::Hello)) return {};

  LOG(INFO) << "qmz::PivaloService::OnWebSocketMessage() PivaloAgent.exe ready!";
  ws->Subscribe(kTopic);
  const juce::String uuid = juce::Uuid().toDashedString();
  const std::string reply = ChannelMessage(ChannelCommand::HelloReply, uuid).ToJson().toStdString();
  ws->Send(reply, WebSocketOpCode::Text);
  return {};
}

void PivaloService::BroadcastMessage(ChannelCommand command, const juce::String& data) {
  const std::string message = ChannelMessage(command, data).ToJson().toStdString();
  if (m_app) m_app->Publish(kTopic, message, WebSocketOpCode::Text);
}

bool PivaloService::PostBroadcast(ChannelCommand command, const juce::String& data) {
  std::lock_guard<std::mutex> lock(m_loopMutex);
  if (m_loop == nullptr) return false;
  boost::asio::post(*m_loop, [this, command, data] { BroadcastMessage(command, data); });
  return true;
}

void PivaloService::OnFanStatusChanged(bool fanMax) {
  VLOG(5) << "qmz::PivaloService::OnFanStatusChanged() Fan max: " << (fanMax ? "Yes" : "No");
  PostBroadcast(ChannelCommand::FanChanged, Flag(fanMax));
}

void PivaloService::OnTouchpadLocked(bool locked) { PostBroadcast(ChannelCommand::TouchpadChanged, Flag(locked)); }

void PivaloService::OnFnLockChanged(bool on) { PostBroadcast(ChannelCommand::FnLockChanged, Flag(on)); }

void PivaloService::OnMicrophoneKeyPressed() {
  const auto [set, muted] = ToggleMicrophoneMute();
  if (!set) return;
  PostBroadcast(ChannelCommand::MicrophoneChanged, Flag(muted));
}

void PivaloService::OnUsageModeChanged(UsageMode mode) {
  VLOG(5) << "qmz::PivaloService::OnUsageModeChanged() mode: " << static_cast<int>(mode);
  PostBroadcast(ChannelCommand::UsageModeChanged, UsageModeData(mode));
}

void PivaloService::OnCameraStatusChanged(bool on) { PostBroadcast(ChannelCommand::CameraChanged, Flag(on)); }

}  // namespace qmz
