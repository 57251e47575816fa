#pragma once

#include <compare>
#include <cstdint>
#include <string>

namespace qm {

// A flow's two ends, numeric, as its packets name them: the sender's first.
struct FlowEnds {
  std::string source;
  std::uint16_t sourcePort = 0;
  std::string destination;
  std::uint16_t destinationPort = 0;

  auto operator<=>(const FlowEnds &) const = default;
};

} // namespace qm
