#pragma once

namespace qm::platform {

// Shapes the allocator for a long-running daemon. By default glibc gives each
// new thread an arena of its own (up to eight per core), and a daemon whose
// pool threads come and go would keep a few hundred kilobytes of dirty pages
// in each; and it raises its mapping threshold to the largest block freed, so
// after one big document every later one lands in the heap and stays there.
void configureHeap();

// Hands the heap's free pages back to the system (glibc keeps them for reuse
// otherwise), so a big short-lived document leaves no lasting footprint.
void trimHeap();

} // namespace qm::platform
