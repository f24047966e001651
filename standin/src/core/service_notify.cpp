#include "core/service_notify.h"

namespace winstandin::scm {

// No control manager runs services on this machine yet, so no service is there to be told.
void NotifySessionChange(uint32_t, uint32_t) {}

}  // namespace winstandin::scm
