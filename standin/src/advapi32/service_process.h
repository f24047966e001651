// The service side of this process: the one service its dispatcher runs, the registered control handler and
// the status handle, shared by the dispatcher and SetServiceStatus.
#pragma once

#include <string>

#include "winstandin/winsvc.h"

namespace winstandin::scm::process {

// The service's name while the dispatcher has connected to the manager (and after it returned); empty before.
std::wstring ServiceName();
// The status handle once RegisterServiceCtrlHandlerExW has registered a handler; null before.
SERVICE_STATUS_HANDLE StatusHandle();
// SERVICE_STOPPED has been reported: the dispatcher returns.
void ServiceStopped();

}  // namespace winstandin::scm::process
