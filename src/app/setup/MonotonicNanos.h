#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace qm {

// Turns app-clock instants into the raw monotonic nanoseconds the daemon and
// the lock-in streak read. The offset between the two clocks is learned once,
// from a sample taken between two raw readings at most 1 ms apart, and kept;
// a call that finds no such sample answers none and keeps nothing, so a later
// call tries again. Main thread only.
class MonotonicNanos {
public:
  static constexpr std::uint64_t kMaxBracketNs = 1'000'000;
  static constexpr int kMaxSamples = 8;

  MonotonicNanos(std::function<std::uint64_t()> rawNs, std::function<double()> appClockSeconds)
      : rawNs_(std::move(rawNs)), appClockSeconds_(std::move(appClockSeconds)) {}

  // One millisecond earlier than the exact conversion, never below 0.
  std::optional<std::uint64_t> fromContinuousSeconds(double seconds);

private:
  std::function<std::uint64_t()> rawNs_;
  std::function<double()> appClockSeconds_;
  std::optional<std::int64_t> offsetNs_;
};

} // namespace qm
