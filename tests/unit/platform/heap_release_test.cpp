#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "Platform/heap_release.h"

// The address sanitizer brings an allocator of its own, which glibc's settings do not reach.
#if defined(__SANITIZE_ADDRESS__)
#define PIVALO_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PIVALO_OWN_ALLOCATOR 1
#endif
#endif

namespace {

// The resident set of this process in bytes, from the second field of /proc/self/statm (in pages).
long ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Blocks of a decoded picture's size (260 x 140 ARGB pixels), written so that they are resident, freed
// while a later one of the same size stays in use: heap memory below a block in use cannot be trimmed.
TEST(HeapReleaseTest, LargeBlocksFreedBelowOneInUseLeaveTheResidentSet) {
#if defined(PIVALO_OWN_ALLOCATOR)
  GTEST_SKIP() << "the address sanitizer's allocator";
#else
  constexpr size_t kBlock = 260 * 140 * 4;
  qmz::ReturnLargeBlocksWhenFreed();
  // A freed block of that size is what makes glibc raise its threshold (volatile: the compiler may not
  // drop the pair).
  void* volatile first = std::malloc(kBlock);
  std::free(first);
  const long before = ResidentBytes();
  std::vector<void*> blocks;
  for (int i = 0; i < 24; ++i) blocks.push_back(std::memset(std::malloc(kBlock), 1, kBlock));
  void* inUse = std::memset(std::malloc(kBlock), 1, kBlock);
  ASSERT_GT(ResidentBytes() - before, static_cast<long>(20 * kBlock)) << "the blocks were never resident";
  for (void* block : blocks) std::free(block);
  EXPECT_LT(ResidentBytes() - before, static_cast<long>(3 * kBlock));
  std::free(inUse);
#endif
}

}  // namespace
