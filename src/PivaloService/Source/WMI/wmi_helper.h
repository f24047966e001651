// WMI connection for the firmware's method calls.
#pragma once

#include "Platform/wmi_api.h"

namespace WMIHelper {

// Connects to root\WMI with the process's default security; the caller owns *services.
bool GetServiceObject(IWbemServices** services);

}  // namespace WMIHelper
