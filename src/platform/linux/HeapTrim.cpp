/*
 * Asks glibc's malloc_trim to release free memory, with no padding.
 */
#include "platform/linux/HeapTrim.h"

#include <malloc.h>

namespace qm::platform {

void trimHeap() { ::malloc_trim(0); }

} // namespace qm::platform
