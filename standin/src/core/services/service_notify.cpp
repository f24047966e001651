#include "core/services/service_notify.h"

#include "core/services/service_control.h"
#include "core/services/service_database.h"

namespace winstandin::scm {

namespace {
constexpr uint32_t kControlSessionChange = 14;
constexpr uint32_t kAcceptSessionChange = 0x80;
constexpr uint32_t kStopped = 1;
}  // namespace

// One service after another in the database's order, each handler waited for as Deliver waits (a handler
// that does not return in time is recorded and passed over), as Windows' control manager sends a control.
void NotifySessionChange(uint32_t eventType, uint32_t sessionId) {
  for (const auto& name : services::Names()) {
    const Status status = Query(name);
    if (status.state == kStopped || (status.controlsAccepted & kAcceptSessionChange) == 0) continue;
    Status after;
    Deliver(name, kControlSessionChange, eventType, sessionId, Sender::Manager, &after);
  }
}

}  // namespace winstandin::scm
