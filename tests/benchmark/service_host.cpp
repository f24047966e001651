// service_host STAMP_FILE: the service object hosted on its own as the benchmarks' service process, with
// what the service program gives it in a console: logging into "PivaloService.log", COM, the firmware
// watcher subscribed with the service as its listener, and the TLS WebSocket server on port 6262. It runs
// until its standard input ends, then stops the server and the watcher.
// Each listener operation appends its stamp to STAMP_FILE once the service's operation has returned: the
// time at which the watcher called it, where the stand-in's delivery ends and the service's own part of a
// push begins.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "Common/logging.h"
#include "Platform/com_api.h"
#include "listener_stamps.h"
#include "support/server_test_support.h"

namespace {

// Between the watcher and the service: stamps each call, forwards it, then writes the stamp.
class StampingListener final : public qmz::IVeltraWMIEventListener {
 public:
  StampingListener(qmz::PivaloService& service, int stampFile) : m_service(service), m_stampFile(stampFile) {}

  void OnFanStatusChanged(bool fanMax) override {
    Forward([&] { m_service.OnFanStatusChanged(fanMax); });
  }
  void OnTouchpadLocked(bool locked) override {
    Forward([&] { m_service.OnTouchpadLocked(locked); });
  }
  void OnFnLockChanged(bool on) override {
    Forward([&] { m_service.OnFnLockChanged(on); });
  }
  void OnMicrophoneKeyPressed() override {
    Forward([&] { m_service.OnMicrophoneKeyPressed(); });
  }
  void OnUsageModeChanged(qmz::UsageMode mode) override {
    Forward([&] { m_service.OnUsageModeChanged(mode); });
  }
  void OnCameraStatusChanged(bool on) override {
    Forward([&] { m_service.OnCameraStatusChanged(on); });
  }

 private:
  template <typename Call>
  void Forward(Call call) {
    const auto called = std::chrono::steady_clock::now();
    call();
    if (!qmz::benchmarks::AppendStamp(m_stampFile, called)) std::fprintf(stderr, "service_host: a stamp was not written\n");
  }

  qmz::PivaloService& m_service;
  int m_stampFile;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: service_host STAMP_FILE\n");
    return 2;
  }
  const int stampFile = qmz::benchmarks::OpenStampFile(argv[1]);
  if (stampFile < 0) {
    std::fprintf(stderr, "service_host: cannot open %s\n", argv[1]);
    return 2;
  }
  qmz::StartProgramLogging("PivaloService.log", "PivaloService");
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
    std::fprintf(stderr, "service_host: COM did not initialise\n");
    return 1;
  }
  int result = 0;
  {
    qmz::PivaloService service;
    StampingListener listener(service, stampFile);
    qmz::PivaloServiceTestAccess::SetWmiEvent(service, std::make_unique<qmz::VeltraWMIEvent>());
    qmz::VeltraWMIEvent* watcher = qmz::PivaloServiceTestAccess::WmiEvent(service);
    watcher->AddListener(&listener);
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
    watcher->Stop();  // no call reaches the listener once it has gone
  }
  CoUninitialize();
  ::close(stampFile);
  return result;
}
