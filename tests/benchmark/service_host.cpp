// service_host: the service object hosted on its own as the benchmarks' service process, with what the
// service program gives it in a console: logging into "PivaloService.log", COM, the firmware watcher
// subscribed with the service as its listener, and the TLS WebSocket server on port 6262. It runs until
// its standard input ends, then stops the server and the watcher.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "Common/logging.h"
#include "Platform/com_api.h"
#include "support/server_test_support.h"

int main() {
  qmz::StartProgramLogging("PivaloService.log", "PivaloService");
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
    std::fprintf(stderr, "service_host: COM did not initialise\n");
    return 1;
  }
  int result = 0;
  {
    qmz::PivaloService service;
    qmz::PivaloServiceTestAccess::SetWmiEvent(service, std::make_unique<qmz::VeltraWMIEvent>());
    qmz::VeltraWMIEvent* watcher = qmz::PivaloServiceTestAccess::WmiEvent(service);
    watcher->AddListener(&service);
    if (!watcher->Start()) {
      std::fprintf(stderr, "service_host: the firmware watcher did not start\n");
      result = 1;
    } else {
      qmz::PivaloServiceTestAccess::StartWebSocketServer(service);
      for (char c; std::cin.get(c);) {
      }
      qmz::PivaloServiceTestAccess::StopWebSocketServer(service);
      if (!qmz::PivaloServiceTestAccess::WaitForServerThreadExit(service, 5000)) {
        std::fprintf(stderr, "service_host: the server thread did not end\n");
        std::_Exit(1);  // the thread still uses the service object
      }
    }
  }  // the service stops its watcher
  CoUninitialize();
  return result;
}
