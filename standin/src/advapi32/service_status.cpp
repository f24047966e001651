// SetServiceStatus: a report of this process's service to the control manager, the status that
// QueryServiceStatus and winctl sc query then give and one more line of the service's history.
#include "advapi32/service_process.h"
#include "core/services/service_control.h"
#include "winstandin/winbase.h"

BOOL WINAPI SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus, LPSERVICE_STATUS lpServiceStatus) {
  if (hServiceStatus == nullptr || hServiceStatus != winstandin::scm::process::StatusHandle()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (lpServiceStatus == nullptr || lpServiceStatus->dwCurrentState < SERVICE_STOPPED ||
      lpServiceStatus->dwCurrentState > SERVICE_PAUSED) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  const SERVICE_STATUS& s = *lpServiceStatus;
  const winstandin::scm::Status status{s.dwServiceType,   s.dwCurrentState,
                                       s.dwControlsAccepted, s.dwWin32ExitCode,
                                       s.dwServiceSpecificExitCode, s.dwCheckPoint,
                                       s.dwWaitHint};
  if (!winstandin::scm::Report(winstandin::scm::process::ServiceName(), status)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (s.dwCurrentState == SERVICE_STOPPED) winstandin::scm::process::ServiceStopped();
  return TRUE;
}
