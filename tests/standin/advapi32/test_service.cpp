// A small service program for the control manager's tests. It writes what it sees, one line each, to the
// file named by its first argument: the threads, every control with its event data, and its token; with
// "--slow" a user control 200 takes 300 ms, with "--stay" a stop leaves it STOP_PENDING, with
// "--ignore-stop" a stop leaves it RUNNING, with "--block-shutdown" the shutdown control never returns, with
// "--slow-session" a session change takes 5 minutes of the machine's time, with "--no-shutdown" it does not accept
// the shutdown control.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "Platform/session_api.h"
#include "Platform/windows_api.h"

namespace {

std::string g_file;
bool g_slow = false;
bool g_stay = false;
bool g_ignoreStop = false;
bool g_blockShutdown = false;
bool g_slowSession = false;
SERVICE_STATUS_HANDLE g_handle = nullptr;
SERVICE_STATUS g_status{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING,
                        SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_SESSIONCHANGE, 0, 0, 0, 0};
std::mutex g_mutex;
std::mutex g_statusMutex;  // ServiceMain's thread and the handler's both report

void Note(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (FILE* file = std::fopen(g_file.c_str(), "a")) {
    std::fprintf(file, "%s\n", line.c_str());
    std::fclose(file);
  }
}

void Report(DWORD state) {
  std::lock_guard<std::mutex> lock(g_statusMutex);
  g_status.dwCurrentState = state;
  SetServiceStatus(g_handle, &g_status);
}

DWORD WINAPI Handler(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context) {
  std::string line = "control " + std::to_string(control) + " thread " + std::to_string(GetCurrentThreadId());
  if (control == SERVICE_CONTROL_SESSIONCHANGE) {
    const auto* notification = static_cast<const WTSSESSION_NOTIFICATION*>(eventData);
    line += " event " + std::to_string(eventType) + " session " + std::to_string(notification->dwSessionId) +
            " size " + std::to_string(notification->cbSize) + " console " +
            std::to_string(WTSGetActiveConsoleSessionId());
  }
  line += std::string(" context ") + (context == &g_status ? "ok" : "wrong");
  if (control == 200 && g_slow) {
    Note(line + " begin");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a handler that takes a while
    line += " end";
  }
  Note(line);
  if (control == SERVICE_CONTROL_SESSIONCHANGE && g_slowSession) Sleep(300000);  // far past the manager's 30 s
  if (control == SERVICE_CONTROL_SHUTDOWN && g_blockShutdown) {
    for (;;) ::pause();  // a handler that hangs
  }
  if (control == SERVICE_CONTROL_STOP && !g_ignoreStop) Report(g_stay ? SERVICE_STOP_PENDING : SERVICE_STOPPED);
  if (control == SERVICE_CONTROL_SHUTDOWN) Report(SERVICE_STOPPED);
  if (control == 201) return ERROR_CALL_NOT_IMPLEMENTED;
  return NO_ERROR;
}

void WINAPI ServiceMain(DWORD argc, LPWSTR* argv) {
  std::string name;
  for (const wchar_t* c = argc > 0 ? argv[0] : L""; *c != 0; ++c) name += static_cast<char>(*c);
  Note("servicemain thread " + std::to_string(GetCurrentThreadId()) + " argc " + std::to_string(argc) + " name " + name);
  g_handle = RegisterServiceCtrlHandlerExW(L"ignored", Handler, &g_status);
  Report(SERVICE_START_PENDING);
  Report(SERVICE_RUNNING);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  g_file = argv[1];
  for (int i = 2; i < argc; ++i) {
    g_slow = g_slow || std::strcmp(argv[i], "--slow") == 0;
    g_stay = g_stay || std::strcmp(argv[i], "--stay") == 0;
    g_ignoreStop = g_ignoreStop || std::strcmp(argv[i], "--ignore-stop") == 0;
    g_blockShutdown = g_blockShutdown || std::strcmp(argv[i], "--block-shutdown") == 0;
    g_slowSession = g_slowSession || std::strcmp(argv[i], "--slow-session") == 0;
    if (std::strcmp(argv[i], "--no-shutdown") == 0) g_status.dwControlsAccepted &= ~SERVICE_ACCEPT_SHUTDOWN;
  }
  const char* user = std::getenv("WINSTANDIN_USER");
  const char* session = std::getenv("WINSTANDIN_SESSION");
  const char* elevated = std::getenv("WINSTANDIN_ELEVATED");
  const char* display = std::getenv("DISPLAY");
  Note(std::string("token ") + (user ? user : "-") + " session " + (session ? session : "-") + " elevated " +
       (elevated ? elevated : "-") + " display " + (display ? display : "-"));
  Note("main thread " + std::to_string(GetCurrentThreadId()));
  std::printf("to standard output\n");
  std::fflush(stdout);
  wchar_t name[] = L"test";
  SERVICE_TABLE_ENTRYW table[] = {{name, ServiceMain}, {nullptr, nullptr}};
  SetLastError(0);
  const BOOL result = StartServiceCtrlDispatcherW(table);
  Note("dispatcher " + std::to_string(result) + " error " + std::to_string(result ? 0 : GetLastError()));
  return 0;
}
