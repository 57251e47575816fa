#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace qm {

// A version-2 verdict that came back from a poll and went through the
// verifier, valid or not. The facts are zero (and backend "") when invalid.
struct V2Round {
  std::string beacon;
  bool valid = false;
  std::string reason;
  std::string backend;
  std::int64_t sequence = 0;
  std::int64_t signedNow = 0;
  std::int64_t freshUntil = 0;
  std::string nonce;

  bool operator==(const V2Round &) const = default;
};

// One poll's result: no usable verdict (the beacon's id), or a verdict.
struct BeaconUnreachable {
  std::string beacon;
  bool operator==(const BeaconUnreachable &) const = default;
};
using BeaconRound = std::variant<BeaconUnreachable, V2Round>;

} // namespace qm
