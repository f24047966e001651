// Session-change notifications from the session table to the machine's running services.
#pragma once

#include <cstdint>

namespace winstandin::scm {

// Sends control 14 (SERVICE_CONTROL_SESSIONCHANGE) with the WTS_* event type and a
// WTSSESSION_NOTIFICATION for the session to every running service that accepts session changes, in turn,
// and returns when each has been answered or passed over.
void NotifySessionChange(uint32_t eventType, uint32_t sessionId);

}  // namespace winstandin::scm
