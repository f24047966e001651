// winctl event set NAME | event wait NAME MILLISECONDS
#include <iostream>
#include <string>

#include "core/base/text.h"
#include "verbs.h"
#include "winstandin/winbase.h"

namespace {

// Sets a named event, as the service does to end an agent.
int SetNamed(const std::string& utf8Name) {
  std::wstring name = winstandin::text::FromUtf8(utf8Name);
  HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str());
  if (event == nullptr) {
    std::cerr << "winctl: cannot open event " << utf8Name << ", error " << GetLastError() << "\n";
    return 1;
  }
  BOOL set = SetEvent(event);
  DWORD error = GetLastError();
  CloseHandle(event);
  if (!set) {
    std::cerr << "winctl: cannot set event " << utf8Name << ", error " << error << "\n";
    return 1;
  }
  return 0;
}

// Creates an auto-reset named event, as an agent does, and waits for it: prints "waiting" once the name
// exists, then "signaled" (exit code 0) or "timeout" (exit code 1).
int WaitNamed(const std::string& utf8Name, const std::string& milliseconds) {
  DWORD timeout = 0;
  try {
    timeout = static_cast<DWORD>(std::stoul(milliseconds));
  } catch (const std::exception&) {
    return winctl::Usage("bad time-out");
  }
  std::wstring name = winstandin::text::FromUtf8(utf8Name);
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, name.c_str());
  if (event == nullptr) {
    std::cerr << "winctl: cannot create event " << utf8Name << ", error " << GetLastError() << "\n";
    return 1;
  }
  std::cout << "waiting" << std::endl;
  DWORD result = WaitForSingleObject(event, timeout);
  DWORD error = GetLastError();
  CloseHandle(event);
  if (result == WAIT_OBJECT_0) {
    std::cout << "signaled" << std::endl;
    return 0;
  }
  if (result == WAIT_TIMEOUT) {
    std::cout << "timeout" << std::endl;
    return 1;
  }
  std::cerr << "winctl: cannot wait for event " << utf8Name << ", error " << error << "\n";
  return 1;
}

int Event(const winctl::Args& args) {
  if (args.size() == 2 && args[0] == "set") return SetNamed(args[1]);
  if (args.size() == 3 && args[0] == "wait") return WaitNamed(args[1], args[2]);
  return winctl::Usage("bad event command");
}

winctl::VerbRegistration g_event("event", "event set NAME | event wait NAME MILLISECONDS", Event);

}  // namespace
