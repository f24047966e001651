// The process-wide COM security that the WMI event calls need.
#pragma once

namespace qmz {

// One CoInitializeSecurity call (default authentication, impersonation); true when it was set. Call
// once per process, after CoInitializeEx and before any other COM call.
bool InitialWMICOMRunTimeSecurity();

}  // namespace qmz
