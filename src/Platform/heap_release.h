// Memory that a program frees in large blocks (decoded pictures, a window's pixels) goes back to the
// system, so that a program at rest holds only what it still uses.
//
// glibc serves a block of 128 KiB or more from a mapping of its own until the first such block is freed;
// it then raises that threshold to the freed block's size and serves later blocks of that size from its
// heap, where memory freed below the heap's top stays resident. Fixing the threshold at its default keeps
// every large block in its own mapping, unmapped when freed. Windows' heap is left as it is.
#pragma once

namespace qmz {

// Once, at the program's start, before large blocks are in use.
void ReturnLargeBlocksWhenFreed();

}  // namespace qmz
