#include "cpu_hogs.h"

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "kernel32/priority_boost.h"

namespace qmz::benchmarks {

CpuHogs::CpuHogs() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return;
  for (size_t cpu = 0; cpu < static_cast<size_t>(CPU_SETSIZE); ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    const pid_t hog = fork();
    if (hog == 0) {
      // Only what is safe after a fork of a process with threads: system calls, then the spin. The hog is
      // no program of the stand-in: it has the scheduler's default time slice, not the stand-in's boost.
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      sched_setaffinity(0, sizeof(one), &one);
      winstandin::kernel32::RequestTimeSlice(std::chrono::nanoseconds(0));
      for (volatile unsigned long spin = 0;; spin = spin + 1) {
      }
    }
    if (hog > 0) m_hogs.push_back(hog);
  }
}

CpuHogs::~CpuHogs() {
  for (pid_t hog : m_hogs) kill(hog, SIGKILL);
  for (pid_t hog : m_hogs) waitpid(hog, nullptr, 0);
}

}  // namespace qmz::benchmarks
