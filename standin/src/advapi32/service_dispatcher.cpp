// StartServiceCtrlDispatcherW and RegisterServiceCtrlHandlerExW: the service process's end of the control
// manager. The manager started this process with the service's name in its environment and waits on the
// service's start socket; the dispatcher connects there, listens on its control socket, runs ServiceMain
// on a thread of its own and then calls the handler for each control on the calling thread.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "advapi32/service_process.h"
#include "core/services/service_control.h"
#include "core/base/text.h"
#include "core/objects/socket_loop.h"
#include "core/objects/unix_socket.h"
#include "winstandin/winbase.h"
#include "winstandin/winuser.h"

namespace winstandin::scm::process {

namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(5);

struct ServiceProcess {
  std::mutex mutex;
  bool dispatcherCalled = false;
  std::wstring name;
  LPHANDLER_FUNCTION_EX handler = nullptr;
  void* context = nullptr;
  unix_socket::SocketLoop controls;  // woken when the service has stopped
  std::atomic<bool> stopped{false};
  // ServiceMain's arguments: the service's name alone.
  std::wstring argument;
  std::vector<LPWSTR> arguments;
};

ServiceProcess& TheProcess() {
  static auto* process = new ServiceProcess();  // reached by the ServiceMain thread after exit has begun
  return *process;
}

SERVICE_STATUS_HANDLE HandleValue() { return reinterpret_cast<SERVICE_STATUS_HANDLE>(&TheProcess()); }

// The manager's go-ahead on the start socket; the connection stays open until ServiceMain runs.
int ConnectToManager(const std::wstring& name) {
  const int fd = unix_socket::Connect(StartSocket(name));
  if (fd < 0) return -1;
  char go = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPipeTimeoutMs);
  if (!unix_socket::ReceiveAll(fd, &go, 1, deadline) || go != kGo) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void Serve(int connection) {
  ControlRequest request;
  const auto deadline = std::chrono::steady_clock::now() + kRequestTimeout;
  if (!unix_socket::ReceiveAll(connection, &request, sizeof(request), deadline)) return;
  ServiceProcess& process = TheProcess();
  LPHANDLER_FUNCTION_EX handler;
  void* context;
  {
    std::lock_guard<std::mutex> lock(process.mutex);
    handler = process.handler;
    context = process.context;
  }
  DWORD result = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;  // ServiceMain has not registered its handler yet
  if (handler != nullptr) {
    WTSSESSION_NOTIFICATION notification{sizeof(WTSSESSION_NOTIFICATION), request.sessionId};
    void* eventData = request.control == SERVICE_CONTROL_SESSIONCHANGE ? &notification : nullptr;
    result = handler(request.control, request.eventType, eventData, context);
  }
  if (request.wantsReply != 0) unix_socket::SendAll(connection, &result, sizeof(result));
}

}  // namespace

std::wstring ServiceName() {
  std::lock_guard<std::mutex> lock(TheProcess().mutex);
  return TheProcess().name;
}

SERVICE_STATUS_HANDLE StatusHandle() {
  std::lock_guard<std::mutex> lock(TheProcess().mutex);
  return TheProcess().handler != nullptr ? HandleValue() : nullptr;
}

void ServiceStopped() {
  ServiceProcess& process = TheProcess();
  process.stopped = true;
  process.controls.Wake();
}

}  // namespace winstandin::scm::process

using winstandin::scm::process::TheProcess;

BOOL WINAPI StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* lpServiceStartTable) {
  const char* serviceName = std::getenv(winstandin::scm::kServiceVariable);
  auto& process = TheProcess();
  {
    std::lock_guard<std::mutex> lock(process.mutex);
    if (process.dispatcherCalled) {
      SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
      return FALSE;
    }
    if (serviceName == nullptr || *serviceName == '\0') {
      SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
      return FALSE;
    }
    if (lpServiceStartTable == nullptr || lpServiceStartTable[0].lpServiceName == nullptr ||
        lpServiceStartTable[0].lpServiceProc == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    process.dispatcherCalled = true;
  }
  // An own-process service: the manager runs the one service it started this process for, whatever
  // name the table gives.
  const std::wstring name = winstandin::text::FromUtf8(serviceName);
  const int manager = winstandin::scm::process::ConnectToManager(name);
  if (manager < 0) {
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return FALSE;
  }
  const auto controlSocket = winstandin::scm::ControlSocket(name, ::getpid());
  const int listener = winstandin::unix_socket::Listen(controlSocket);
  if (listener < 0 || !process.controls.Open(listener, 0)) {
    if (listener >= 0) ::close(listener);
    ::close(manager);
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> lock(process.mutex);
    process.name = name;
    process.argument = name;
    process.arguments = {process.argument.data()};
  }
  const LPSERVICE_MAIN_FUNCTIONW serviceMain = lpServiceStartTable[0].lpServiceProc;
  std::thread([serviceMain, &process] {
    serviceMain(static_cast<DWORD>(process.arguments.size()), process.arguments.data());
  }).detach();
  winstandin::unix_socket::SendAll(manager, &winstandin::scm::kReady, 1);
  ::close(manager);

  const auto noDeadline = winstandin::unix_socket::SocketLoop::Clock::time_point::max();
  while (!process.stopped) {
    const int connection = process.controls.Wait({}, noDeadline).accepted;
    if (connection < 0) continue;
    winstandin::scm::process::Serve(connection);
    ::close(connection);
  }
  ::close(listener);
  ::unlink(controlSocket.c_str());
  return TRUE;
}

SERVICE_STATUS_HANDLE WINAPI RegisterServiceCtrlHandlerExW(LPCWSTR lpServiceName, LPHANDLER_FUNCTION_EX lpHandlerProc,
                                                           LPVOID lpContext) {
  auto& process = TheProcess();
  std::lock_guard<std::mutex> lock(process.mutex);
  if (process.name.empty()) {
    SetLastError(ERROR_SERVICE_NOT_IN_EXE);
    return nullptr;
  }
  if (lpServiceName == nullptr || lpHandlerProc == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  process.handler = lpHandlerProc;
  process.context = lpContext;
  return winstandin::scm::process::HandleValue();
}
