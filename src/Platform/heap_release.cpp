#include "Platform/heap_release.h"

#if !defined(_WIN32)
#include <malloc.h>
#endif

namespace qmz {

void ReturnLargeBlocksWhenFreed() {
#if !defined(_WIN32)
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

}  // namespace qmz
