#pragma once

namespace qm::platform {

// Caps the allocator's arenas: by default glibc gives each new thread an arena
// of its own (up to eight per core), and a daemon whose pool threads come and
// go would keep a few hundred kilobytes of dirty pages in each.
void limitHeapArenas();

// Hands the heap's free pages back to the system (glibc keeps them for reuse
// otherwise), so a big short-lived document leaves no lasting footprint.
void trimHeap();

} // namespace qm::platform
