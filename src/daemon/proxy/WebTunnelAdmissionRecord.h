#pragma once

#include "daemon/autotrack/WebAutoTrackSessionState.h"
#include "daemon/core/EnergyClockAnchor.h"
#include "daemon/core/EnergyFormula.h"
#include "daemon/proxy/MeteredProxyCore.h"
#include "extension-support/DomainSet.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qm {

// The verdict on a metered tunnel or capability: the open, leased web
// session that covers the host, or the name of the first condition that
// failed.
struct WebTunnelAuthorization {
  std::optional<WebAutoTrackSessionState> session;
  std::string reason;

  static WebTunnelAuthorization authorized(WebAutoTrackSessionState session) {
    return {std::move(session), {}};
  }
  static WebTunnelAuthorization denied(std::string reason) {
    return {std::nullopt, std::move(reason)};
  }
  bool isAuthorized() const { return session.has_value(); }
  bool operator==(const WebTunnelAuthorization &) const = default;
};

enum class WebAuthConjunct {
  accountDeleted,
  owner,
  identity,
  canRemainOpen,
  notHard,
  shouldServe,
  sensor,
  beaconRelease
};
const char *webAuthConjunctName(WebAuthConjunct conjunct);

// The generations a tunnel is admitted under.
struct WebTunnelGenerations {
  std::int64_t policy = 0;
  std::int64_t identity = 0;
  std::int64_t hardDeny = 0;
  bool operator==(const WebTunnelGenerations &) const = default;
};

// Everything of the engine that a tunnel's admission reads, as one value the
// engine publishes after each of its tasks. A proxy thread decides against it
// at once, instead of waiting for the engine's (ordinary priority) thread.
// What depends on time is kept as its inputs and evaluated at the admission.
struct WebTunnelAdmissionRecord {
  // A lease or a heartbeat older than this covers no tunnel.
  static constexpr double sessionFreshSeconds = 150;

  bool accountDeleted = false;
  std::optional<std::string> webMeteringOwner;
  std::optional<std::string> syncedUserId;
  bool shouldBlock = false;
  bool coinsEnabled = false;
  double storedEnergy = 0;
  std::optional<EnergyFormula> energyFormula;
  std::optional<EnergyClockAnchor> energyAnchor;
  // Never null; the same set until the lists it derives from change.
  std::shared_ptr<const DomainSet> hardDomains = std::make_shared<const DomainSet>();
  std::vector<std::string> meteredShouldServe;
  std::vector<WebAutoTrackSessionState> webSessions;
  std::set<std::string> leasedSessionIds;
  std::optional<double> lastLeaseIngestAt; // monotonic
  WebTunnelGenerations generations;
  // Sessions whose fence is stored: their admissions need no engine task.
  std::set<std::string> fencedSessionIds;

  // The moment of a decision: the monotonic reading, and the engine's
  // server-anchored wall time.
  struct Instant {
    double monotonic = 0;
    double now = 0;
  };
  // The anchored time at these clock readings; the wall clock until an
  // anchor is set.
  Instant instantAt(double monotonic, double wall) const;

  bool operator==(const WebTunnelAdmissionRecord &) const = default;
};

// The conditions admission, renewal and minting share, in their order:
// account deletion, destination, owner, identity, canRemainOpen, notHard, an
// eligible session (pinned to one id for a renewal), shouldServe.
WebTunnelAuthorization authorizeWebTunnel(const WebTunnelAdmissionRecord &record,
                                          WebTunnelAdmissionRecord::Instant at,
                                          const std::optional<std::string> &host,
                                          const std::optional<std::string> &pinnedSessionId);

// Admission of a CONNECT that presents a capability: the shared conditions,
// then the capability's account.
WebTunnelAuthorization admitWebTunnel(const WebTunnelAdmissionRecord &record,
                                      WebTunnelAdmissionRecord::Instant at,
                                      const MeteredProxyCore::Capability &capability,
                                      const std::string &host);

// The engine's last published record, readable from any thread. The lock is
// held only to copy or swap the pointer.
class PublishedWebTunnelAdmissionRecord {
public:
  std::shared_ptr<const WebTunnelAdmissionRecord> load() const {
    std::lock_guard guard(lock_);
    return record_;
  }
  void store(std::shared_ptr<const WebTunnelAdmissionRecord> record) {
    std::lock_guard guard(lock_);
    record_.swap(record);
  }

private:
  mutable std::mutex lock_;
  std::shared_ptr<const WebTunnelAdmissionRecord> record_;
};

} // namespace qm
