// Opens the named event given on the command line and sets it. Exit code 0, or the error of the open or set.
#include <cwchar>

#include "Platform/windows_api.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return ERROR_BAD_ARGUMENTS;
  HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[1]);
  if (event == nullptr) return static_cast<int>(GetLastError());
  const int result = SetEvent(event) ? 0 : static_cast<int>(GetLastError());
  CloseHandle(event);
  return result;
}
