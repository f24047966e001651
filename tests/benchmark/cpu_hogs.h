// A load for the benchmarks: one process that only spins, at the default priority and time slice, pinned
// to each CPU that the benchmark may run on (its affinity mask, which the programs it starts inherit).
#pragma once

#include <sys/types.h>

#include <vector>

namespace qmz::benchmarks {

class CpuHogs {
 public:
  CpuHogs();
  // Kills and reaps every hog.
  ~CpuHogs();
  CpuHogs(const CpuHogs&) = delete;
  CpuHogs& operator=(const CpuHogs&) = delete;

  size_t Count() const { return m_hogs.size(); }

 private:
  std::vector<pid_t> m_hogs;
};

}  // namespace qmz::benchmarks
