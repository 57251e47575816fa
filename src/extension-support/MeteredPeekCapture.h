#pragma once

#include "extension-support/DaemonLeaseClock.h"
#include "extension-support/FilterEnforcementState.h"
#include "extension-support/MeteredNetworkPolicy.h"
#include "extension-support/TLSClientHelloParser.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// The rules in force when the content filter began to peek at a metered TLS
// flow. The flow's bytes arrive over several callbacks, possibly after the
// filter has reloaded its state; each chunk is judged by this snapshot while
// its lease lasts, and by the current state only once it has lapsed.
struct MeteredPeekCapture {
  std::vector<std::string> meteredDomains;
  std::vector<std::string> floorHosts;
  std::optional<std::string> leaseBootSessionUUID;
  std::optional<std::uint64_t> leaseUntilUptimeNs;

  bool operator==(const MeteredPeekCapture &) const = default;

  MeteredPeekCapture() = default;
  explicit MeteredPeekCapture(const FilterEnforcementState &state);

  bool isLive(const DaemonLeaseClock &clock) const;

  // The server-name verdict for the bytes seen so far. `current`, the capture
  // of the rules in force now, is called at most once, and only when the
  // captured lease has lapsed; with its lease lapsed too the daemon is gone and
  // the flow is allowed.
  MeteredNetworkPolicy::MeteredSNIVerdict
  verdict(std::optional<std::string_view> sni, TLSRecordStatus recordStatus, std::int64_t bytesSeen,
          std::int64_t byteCap, const DaemonLeaseClock &clock,
          const std::function<MeteredPeekCapture()> &current) const;
};

} // namespace qm
