// SetServiceStatus. Status handles come from RegisterServiceCtrlHandlerExW, which this machine's control
// manager does not offer yet: no handle is known, so every report fails as one with a bad handle does.
#include "winstandin/winbase.h"
#include "winstandin/winsvc.h"

BOOL WINAPI SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus, LPSERVICE_STATUS lpServiceStatus) {
  (void)hServiceStatus;
  (void)lpServiceStatus;
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}
