/*
 * Steps the retry delay: 1920 is followed by 3600, not 3840.
 */
#include "lock-in/LockInBackoff.h"

#include <algorithm>

namespace qm {

double LockInBackoff::advance() {
  current = current == 0 ? 30.0 : std::min(current * 2, 3600.0);
  return current;
}

} // namespace qm
