/*
 * Turns daemon poll results into the setup signal and builds the JSON that carries it to the
 * extension. observe() updates the signal after each poll; setupPayload() adds ages worked out
 * against the caller's clock, and setupFrame() wraps the result.
 */
#include "native-host/SetupTracker.h"

namespace qm::nativehost {

namespace {

// The order is tested first because the unsigned difference would wrap. Part milliseconds are cut
// off: 2,900,000 ns gives 2.
std::int64_t wholeMillisSince(std::uint64_t then, std::uint64_t now) {
  return then < now ? static_cast<std::int64_t>((now - then) / 1'000'000) : 0;
}

} // namespace

void SetupTracker::observe(DaemonReplyKind reply, const std::optional<FilterHealthRelay> &filter) {
  // Any other reply resets the streak: two refusals, a timeout and a refusal leave it at 1.
  deniedStreak = reply == DaemonReplyKind::peerDenied ? deniedStreak + 1 : 0;
  signal.daemonReachable = reply == DaemonReplyKind::status;
  signal.daemonPeerDenied = deniedStreak >= peerDeniedAfter;
  signal.filterState = filter ? std::optional<std::string>(filter->state) : std::nullopt;
}

json::Json setupPayload(const SetupSignal &signal,
                        const std::optional<std::uint64_t> &lastDaemonObservation,
                        const std::optional<PolledFilterHealth> &lastFilterHealth,
                        std::uint64_t now) {
  json::Json body = json::Json::object();
  body["daemonReachable"] = signal.daemonReachable;
  body["daemonPeerDenied"] = signal.daemonPeerDenied;
  body["observedAgoMs"] =
      lastDaemonObservation ? json::Json(wholeMillisSince(*lastDaemonObservation, now)) : nullptr;
  if (lastFilterHealth) {
    body["filterState"] = lastFilterHealth->relay.state;
    // Adds the age the health already had when served to the time since the poll: 200 ms plus 3000
    // ms gives 3200.
    body["filterObservedAgoMs"] =
        lastFilterHealth->relay.servedAgoMs + wholeMillisSince(lastFilterHealth->polledAt, now);
  } else {
    body["filterState"] = nullptr;
    body["filterObservedAgoMs"] = nullptr;
  }
  body["hostCaps"] = {"heartbeat", "filter", "openLink"};
  return body;
}

json::Json setupFrame(std::string_view type, const json::Json &payload) {
  return {{"type", type}, {"schema", 1}, {"setup", payload}};
}

} // namespace qm::nativehost
