#pragma once

#include <string>
#include <vector>

namespace qm {

struct BlockingState;

// What the content filter is told to enforce. During an outage release the
// backend's shouldBlock is kept for the record but no list is handed on.
struct EnforcementDecision {
  bool outageRelease = false;
  bool baseShouldBlock = false;
  std::vector<std::string> hardDomains;
  std::vector<std::string> hardApps;
  std::vector<std::string> blockedIPs;
  std::vector<std::string> meteredIPPrefixes;
  std::vector<std::string> meteredDomains;

  EnforcementDecision() = default;
  // `outageRelease` is the outage-release gate as read by the caller.
  EnforcementDecision(const BlockingState &state, bool outageRelease);

  bool operator==(const EnforcementDecision &) const = default;
};

} // namespace qm
