#include "platform/linux/Heap.h"

#include <malloc.h>

namespace qm::platform {

namespace {
// The daemon's threads seldom allocate at the same moment; two arenas keep
// what contention there is small.
constexpr int kMaxArenas = 2;
} // namespace

void limitHeapArenas() { ::mallopt(M_ARENA_MAX, kMaxArenas); }

void trimHeap() { ::malloc_trim(0); }

} // namespace qm::platform
