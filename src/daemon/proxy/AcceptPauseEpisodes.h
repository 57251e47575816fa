#pragma once

#include <cstdint>
#include <mutex>

namespace qm {

// Tells apart the times a listening socket ran out of descriptors, although
// several threads accept at once. Each accept call is numbered before it is
// made, and a failure is marked with the latest number begun when it returned:
// an accept that began before the failure returned proves nothing about the
// descriptors since, so only a later one ends the episode. Without the numbers
// a connection accepted just before a failure, but served just after it, would
// end the episode at once and have the next failure logged again.
class AcceptPauseEpisodes {
public:
  // True when this failure begins an episode.
  bool failed(std::uint64_t latestBegun);
  void accepted(std::uint64_t attempt);

private:
  std::mutex lock_;
  // The latest mark of the episode's failures; 0 outside one.
  std::uint64_t latestFailure_ = 0;
};

} // namespace qm
