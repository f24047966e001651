#include "Platform/thread_kill.h"

#if !defined(_WIN32)
#include <cxxabi.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace qmz {

void RunKillableThreadBody(const std::function<void()>& body) {
#if defined(_WIN32)
  body();
#else
  try {
    body();
  } catch (abi::__forced_unwind&) {
    // The thread was killed: it ends here, as a terminated thread does (its stack is not freed).
    for (;;) ::syscall(SYS_exit, 0);
  }
#endif
}

void RethrowIfThreadKill() {
#if !defined(_WIN32)
  try {
    throw;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
  }
#endif
}

}  // namespace qmz
