#include "core/services/service_notify.h"

#include "core/services/service_control.h"

namespace winstandin::scm {

namespace {
constexpr uint32_t kControlSessionChange = 14;
constexpr uint32_t kAcceptSessionChange = 0x80;
constexpr uint32_t kStopped = 1;
}  // namespace

// Queued for each dispatcher without waiting for the handlers, as the control manager does not hold up a
// session's change for a service.
void NotifySessionChange(uint32_t eventType, uint32_t sessionId) {
  for (const auto& name : KnownServices()) {
    const Status status = Query(name);
    if (status.state == kStopped || (status.controlsAccepted & kAcceptSessionChange) == 0) continue;
    Post(name, kControlSessionChange, eventType, sessionId);
  }
}

}  // namespace winstandin::scm
