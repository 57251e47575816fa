/*
 * Keeps one number under a lock: a failure raises it and reports whether it was zero, and an
 * accept numbered above it zeroes it.
 */
#include "daemon/proxy/AcceptPauseEpisodes.h"

#include <algorithm>

namespace qm {

bool AcceptPauseEpisodes::failed(std::uint64_t latestBegun) {
  std::lock_guard guard(lock_);
  const bool begins = latestFailure_ == 0;
  // Failures may report out of order: 9 after 11 leaves the mark at 11.
  latestFailure_ = std::max(latestFailure_, latestBegun);
  return begins;
}

void AcceptPauseEpisodes::accepted(std::uint64_t attempt) {
  std::lock_guard guard(lock_);
  if (attempt > latestFailure_) {
    latestFailure_ = 0;
  }
}

} // namespace qm
