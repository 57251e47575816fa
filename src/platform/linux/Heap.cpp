#include "platform/linux/Heap.h"

#include <malloc.h>

namespace qm::platform {

namespace {
// The daemon's threads seldom allocate at the same moment; two arenas keep
// what contention there is small.
constexpr int kMaxArenas = 2;
// Blocks this big (a policy's text, its lists of thousands of names) get
// mappings of their own, returned to the system when freed. Setting it also
// keeps glibc from raising it.
constexpr int kMappedBlockBytes = 128 * 1024;
} // namespace

void configureHeap() {
  ::mallopt(M_ARENA_MAX, kMaxArenas);
  ::mallopt(M_MMAP_THRESHOLD, kMappedBlockBytes);
}

void trimHeap() { ::malloc_trim(0); }

} // namespace qm::platform
