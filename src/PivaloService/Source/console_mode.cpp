// The service's console mode: the service's life on a worker thread, without the control manager, until
// a character (or the end) of standard input.
#include <cstdio>

#include "Platform/windows_api.h"
#include "PivaloService/Source/PivaloService.h"

namespace qmz {

namespace {

constexpr int kConsoleWorkerStopLimitMs = 60000;
constexpr DWORD kConsolePollMs = 200;

}  // namespace

void PivaloService::RunAsConsole(PivaloService& service) {
  s_consoleMode = true;
  WorkerThreadT worker;
  worker.ThreadFunction = [&service](juce::Thread* thread) { service.RunConsoleService(thread); };
  worker.startThread();
  std::getchar();  // one character, or the end of the input
  worker.stopThread(kConsoleWorkerStopLimitMs);
}

void PivaloService::RunConsoleService(juce::Thread* thread) {
  InitialCOM();
  InitialWMIEvent();
  InitialVeltraMachine();
  ServiceStart();
  while (!thread->threadShouldExit()) Sleep(kConsolePollMs);
  ServiceStop();
}

}  // namespace qmz
