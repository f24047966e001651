// The service's life under the control manager: start-up on the main thread, ServiceMain, the control
// handler, the start and stop with their status reports, the one clean-up, and the start-up worker that
// launches the agent.
#include "PivaloService/Source/PivaloService.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <system_error>
#include <thread>

#include "PivaloService/Source/WMI/Veltra/nb_wmi.h"
#include "PivaloService/Source/WMI/com_security.h"
#include "Common/logging.h"
#include "Common/scope_guards.h"
#include "Platform/com_api.h"
#include "Platform/session_api.h"
#include "PivaloService/Source/service_name.h"

namespace qmz {

namespace {

constexpr DWORD kControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_SESSIONCHANGE;
constexpr size_t kServiceNameBufferLength = 256;
constexpr DWORD kFirstUserControl = 128;
constexpr DWORD kLastUserControl = 254;

// Workers that have not ended yet: the start-up worker of each service start and the launch workers of the
// session handlers.
std::atomic<int> g_startupWorkers{0};

}  // namespace

PivaloService* PivaloService::s_service = nullptr;
bool PivaloService::s_consoleMode = false;

PivaloService::PivaloService()
    : m_loop(nullptr),
      m_serverStopRequested(false),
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

void PivaloService::EndProcessIfStartupWorkerRuns(int exitCode) {
  if (g_startupWorkers.load() == 0) return;
  el::Loggers::flushAll();
  std::fflush(nullptr);
  std::_Exit(exitCode);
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
  RunDetached("qmz::PivaloService::OnStart", [] {
    const DWORD session = WTSGetActiveConsoleSessionId();
    LOG(INFO) << "OnStart() worker thread: active session: " << session;
    if (session == 0) {
      LOG(WARNING) << "OnStart() worker thread: invalied user session id: " << session;
    } else if (!WaitSessionToEnterActiveState(session, 5, 500)) {
      LOG(WARNING) << "OnStart() worker thread: the session did not become active: " << session;
    } else {
      StartUserProcessFor("OnStart", session);
    }
  });
}

void PivaloService::RunDetached(const char* caller, std::function<void()> work) {
  g_startupWorkers.fetch_add(1);
  try {
    std::thread([work = std::move(work)] {
      work();
      g_startupWorkers.fetch_sub(1);
    }).detach();
  } catch (const std::system_error& error) {
    g_startupWorkers.fetch_sub(1);
    LOG(ERROR) << caller << "() failed to start the worker thread: " << error.what();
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

}  // namespace qmz
