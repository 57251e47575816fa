#pragma once

namespace qm::platform {

// Hands the heap's free pages back to the system (glibc keeps them for reuse
// otherwise), so a big short-lived document leaves no lasting footprint.
void trimHeap();

} // namespace qm::platform
