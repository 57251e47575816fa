#pragma once

#include "base/json/Json.h"
#include "native-host/DaemonLiveness.h"

#include <cstdint>
#include <optional>
#include <string>

namespace qm::nativehost {

struct SetupSignal {
  bool daemonReachable = false;
  bool daemonPeerDenied = false;
  std::optional<std::string> filterState;
  bool operator==(const SetupSignal &) const = default;
};

// A host refused by the daemon shows as such only from the third refusal in
// a row, so one odd reply does not alarm the setup page.
struct SetupTracker {
  static constexpr int peerDeniedAfter = 3;
  SetupSignal signal;
  int deniedStreak = 0;

  void observe(DaemonReplyKind reply, const std::optional<FilterHealthRelay> &filter);
};

struct PolledFilterHealth {
  FilterHealthRelay relay;
  std::uint64_t polledAt = 0;
};

// The body of the "setup" and "heartbeat" frames; times in continuous-clock
// nanoseconds.
json::Json setupPayload(const SetupSignal &signal,
                        const std::optional<std::uint64_t> &lastDaemonObservation,
                        const std::optional<PolledFilterHealth> &lastFilterHealth,
                        std::uint64_t now);

json::Json setupFrame(std::string_view type, const json::Json &payload);

} // namespace qm::nativehost
