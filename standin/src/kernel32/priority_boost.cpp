// Windows raises the dynamic priority of a thread whose wait is satisfied, and of a thread that owns a
// window when it receives input, for about a quantum (Microsoft's "Priority Boosts"): a thread that wakes
// runs ahead of threads of its base priority that keep the processor busy, and the shares of the processor
// stay as they were. Linux's EEVDF scheduler gives a thread the same through a short requested time slice:
// at a wake-up its earlier deadline preempts a thread that is running its longer slice, while its share
// stays. Every stand-in process asks for it when the library loads, on the process's first thread, so its
// later threads inherit it. A kernel without requested slices for normal threads ignores the request.
#include "kernel32/priority_boost.h"

#include <linux/sched/types.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace winstandin::kernel32 {

bool RequestTimeSlice(std::chrono::nanoseconds slice) {
  sched_attr attributes{};
  if (::syscall(SYS_sched_getattr, 0, &attributes, sizeof(attributes), 0) != 0) return false;
  attributes.size = sizeof(attributes);
  attributes.sched_runtime = static_cast<__u64>(slice.count());
  return ::syscall(SYS_sched_setattr, 0, &attributes, 0) == 0;
}

std::chrono::nanoseconds TimeSlice() {
  sched_attr attributes{};
  if (::syscall(SYS_sched_getattr, 0, &attributes, sizeof(attributes), 0) != 0) return {};
  return std::chrono::nanoseconds(attributes.sched_runtime);
}

namespace {

[[maybe_unused]] const bool g_boosted = RequestTimeSlice(kBoostedSlice);

}  // namespace

}  // namespace winstandin::kernel32
