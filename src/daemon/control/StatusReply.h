#pragma once

#include "base/BuildVersion.h"
#include "base/dispatch/SharedRead.h"
#include "base/json/Json.h"
#include "base/log/LogLine.h"
#include "daemon/control/FilterHealthStore.h"
#include "daemon/control/LenientServeLedger.h"
#include "daemon/control/NativeHostRegistry.h"
#include "daemon/control/StatusSnapshot.h"
#include "daemon/dns/FilterLease.h"
#include "daemon/removal/RemovalAppStatus.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qm {

// The "get_status" verb: the whole picture a polling client needs, rebuilt
// from the engine for every poll, and the effects of serving it (the native
// hosts seen, the app's filter-health report, the lenient-serve ledger).
// Shared by the control server's handler threads; never on the engine queue.
class StatusReply {
public:
  // Where each input comes from. `snapshot` makes one trip through the
  // engine queue, shared by concurrent polls; it calls `begun` at the moment
  // it describes.
  struct Sources {
    std::function<StatusSnapshot(const std::function<void()> &begun)> snapshot;
    // Asked on the engine queue as a shared snapshot read begins: whether
    // the polls that joined it may take it. None: they always may.
    std::function<bool()> snapshotMayBeShared;
    std::function<std::optional<FilterLease>()> lastLease;
    // The removal coordinator's published status; none without one.
    std::function<RemovalAppStatus()> removalStatus;
    std::function<double()> wallNow;
    // The continuous clock in seconds.
    std::function<double()> elapsedNow;
  };

  // How a request's "filter_health" is taken: not sent, sent by the app
  // (its value, possibly null), or sent by another team program.
  struct FilterHealthReport {
    enum class Trust { none, trusted, untrusted };
    Trust trust = Trust::none;
    json::Json value;
  };

  struct Served {
    // The reply as written, compact JSON and a newline, in pieces: the large
    // policy lists are shared with other replies of the same engine state
    // and go to the socket in one gathered write, uncopied.
    std::vector<std::shared_ptr<const std::string>> pieces;
    std::string line() const;
    // The reply as built, for the ledger: without "filter_health_result",
    // and, only while a ledger is set, each policy list cut to its first item
    // (whether it is empty is all the ledger reads).
    json::Json status;
  };

  static constexpr const char *daemonVersion = BuildVersion::shortVersion.data();

  StatusReply(Sources sources, std::shared_ptr<FilterHealthStore> filterHealth,
              std::shared_ptr<RemovalStatusEmitter> removalEmitter, log::Sink log);

  // Steps before the write, in order: the host registry, the report, the
  // reply. Without `withCredentials` (the peer is no person at the machine)
  // "auth_token" is null and "credentials" says "unauthorized". The kills
  // told are those of the `viewer` account's processes (none without one).
  Served serve(const json::Json &request, const FilterHealthReport &report,
               bool withCredentials = true, std::optional<std::uint32_t> viewer = std::nullopt);
  // After the whole reply was written; `appPeer` is the verified app's peer
  // key, when known.
  void noteWritten(const json::Json &request, const json::Json &status,
                   const std::optional<std::string> &appPeer);
  // When the socket starts listening.
  void markListening();

  json::Json statusResponse(std::optional<std::uint32_t> viewer = std::nullopt);
  // The "removal" object for a person whose app this daemon refuses (moved
  // away or deleted while it runs), so that its window still says what the
  // daemon did: the state, why and until when, without the account or the
  // backend action it names. Stamped like every other copy.
  json::Json removalForRefusedApp();
  std::optional<std::string> applyFilterHealth(const FilterHealthReport &report);

  // Open web sessions by domain; stop holds by domain with their cause.
  static json::Json
  webAutoTrackSessionsField(const std::vector<WebAutoTrackSessionState> &sessions);
  static json::Json stoppedDomainsField(const std::vector<WebStopHold> &holds);

  // The ledger the removal coordinator reads; none until one is set.
  void setLenientServes(std::shared_ptr<LenientServeLedger> ledger);
  const std::string &bootId() const { return bootId_; }
  const std::shared_ptr<RemovalStatusEmitter> &removalEmitter() const { return removalEmitter_; }

private:
  // The reply without its seven policy lists, and those lists (null: empty)
  // in reply order, pointing into the snapshot built from.
  struct Built {
    json::Json reply;
    std::vector<std::pair<const char *, const BlockingState::List *>> lists;
  };
  Built build(const StatusSnapshot &snapshot, std::optional<std::uint32_t> viewer);
  // The list as the reply carries it, `,"key":[...]`, kept while the
  // snapshots share `source`: a large policy is written once, not per poll.
  std::shared_ptr<const std::string> listText(const std::shared_ptr<const BlockingState> &source,
                                              const char *key, const BlockingState::List *items);

  RemovalAppStatus removalStatus() const;

  // `value` as JSON can carry it: a non-finite number becomes `fallback`,
  // logged once per key, so the reply never loses a required number.
  double finite(const char *key, double value, double fallback);

  Sources sources_;
  std::shared_ptr<FilterHealthStore> filterHealth_;
  std::shared_ptr<RemovalStatusEmitter> removalEmitter_;
  log::Sink log_;
  const std::string bootId_;
  NativeHostRegistry hosts_;
  dispatch::SharedRead<StatusSnapshot> engineReads_;

  std::mutex untrustedLogLock_;
  bool loggedUntrustedFilterHealth_ = false;
  std::mutex nonFiniteLogLock_;
  std::set<std::string> loggedNonFinite_;
  std::mutex listTextLock_;
  std::shared_ptr<const BlockingState> listTextSource_;
  // Shared, so a reply copies a list's text after the lock is let go.
  std::map<std::string, std::shared_ptr<const std::string>> listTexts_;
  std::mutex ledgerLock_;
  std::shared_ptr<LenientServeLedger> lenientServes_;
};

} // namespace qm
