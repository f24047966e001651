// What the test process itself uses: CPU time and descriptors, for tests that starve or measure it.
#pragma once

#include <dirent.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <string>

namespace testsupport {

// The process's CPU time, in milliseconds.
inline double ProcessCpuMilliseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
}

// The descriptors this process has open (the listing's own not counted), and one above the highest.
struct Descriptors {
  int open = 0;
  rlim_t end = 0;
};

inline Descriptors OpenDescriptors() {
  Descriptors result;
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) return result;
  while (dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::stoi(entry->d_name);
    if (fd == ::dirfd(listing)) continue;
    ++result.open;
    result.end = std::max<rlim_t>(result.end, static_cast<rlim_t>(fd) + 1);
  }
  ::closedir(listing);
  return result;
}

// One above the highest descriptor this process has open.
inline rlim_t DescriptorsInUse() { return OpenDescriptors().end; }

}  // namespace testsupport
