#pragma once

#include "base/json/Json.h"
#include "base/json/TextStream.h"
#include "base/log/LogLine.h"
#include "daemon/autotrack/AutoTrackSessionState.h"
#include "daemon/autotrack/WebAutoTrackSessionState.h"
#include "daemon/autotrack/WebStopHold.h"
#include "daemon/core/RemovalPath2State.h"
#include "daemon/core/RemovalPendingState.h"
#include "daemon/core/SignInDevices.h"
#include "platform/Clocks.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// The daemon's persisted policy and session state, the content of state.json.
// Every field name is also its JSON key. Dates are wall-clock epoch seconds.
// The defaults below are those of a fresh state (first start, or a file that
// could not be read or decoded); they never fill a missing key.
struct BlockingState {
  using List = std::vector<std::string>;
  using ListMap = std::map<std::string, List>;

  bool shouldBlock = true;
  List blockedDomains;
  List blockedApps;
  List autoTrackDomains;
  List autoTrackApps;
  std::optional<double> lastSync;
  std::optional<std::string> authToken;
  std::optional<std::string> apiBaseUrl;
  double energy = 0;
  bool webBlockingEnabled = true;
  bool coinsEnabled = true;
  List resolvedIPs;
  std::optional<ListMap> resolvedIPsByDomain;
  std::optional<List> resolvedFloorIPs;
  std::optional<List> meteredIPPrefixes;
  std::optional<ListMap> meteredResolvedByDomain;
  std::optional<List> meteredDomains;
  std::optional<std::int64_t> lastSSEEventId;
  std::optional<std::string> blockReason;
  std::optional<std::string> activeTaskTitle;
  std::optional<double> activeTaskEarnRate;
  bool notifyMacosLowLp = false;
  bool notifyMacosNoLp = true;
  bool notifyMacosHighLp = false;
  bool notifyMacosAutoTrackStart = true;
  bool notifyMacosAutoTrackStop = true;
  std::optional<bool> notifyMacosAppBlocked;
  double lowLpThreshold = 2.0;
  double highLpThreshold = 10.0;
  std::vector<AutoTrackSessionState> autoTrackSessions;
  std::optional<std::map<std::string, std::string>> autoTrackOpenRequestIds;
  std::optional<std::vector<WebAutoTrackSessionState>> webSessions;
  std::optional<std::vector<WebStopHold>> webStopHolds;
  std::optional<std::int64_t> appliedWebLeaseHighWater;
  std::optional<std::int64_t> appliedWebEnforcementGen;
  std::optional<std::int64_t> deviceNarrowGen;
  std::optional<List> situationBlockedDomains;
  std::optional<List> situationBlockedApps;
  std::optional<List> situationMeteredDomains;
  std::optional<List> situationMeteredApps;
  std::optional<bool> meteredLaneFrozen; // absent counts as false
  std::optional<double> accountDeletedAt;
  std::optional<std::string> accountDeletedTokenFingerprint;
  std::optional<RemovalPendingState> removalPending;
  std::optional<RemovalPath2State> removalPath2;
  std::optional<std::string> deviceApiToken;
  std::optional<std::string> deviceId;
  // Left out while empty, so a file of a daemon before it loads alike.
  SignInDevices signInDevices;

  bool operator==(const BlockingState &) const = default;

  // --- Coding -------------------------------------------------------------

  // Absent optional fields are left out. JSON cannot carry NaN or infinity, and
  // a null in a required key would lose the whole file at the next load, so a
  // non-finite number is written as its fresh-state value (energy 0,
  // thresholds 2 and 10) and a non-finite earn rate is left out.
  json::Json toJson() const;
  // The keys toJson() had to write in place of a non-finite number.
  std::vector<std::string> nonFiniteKeys() const;
  // Strict: json::DecodeError on a missing or null required key, a wrongly
  // typed value, a bad date or a bad nested record. Unknown keys are ignored.
  // One exception: a web session row that fails is dropped alone (a row is
  // re-learned from the backend; the token and latch are not), its text and
  // reason added to `droppedWebSessions` when given.
  static BlockingState fromJson(const json::Json &value,
                                std::vector<std::string> *droppedWebSessions = nullptr);
  // The file text: toJson() pretty-printed.
  std::string encode() const;
  // encode() written to a stream, without the whole text in memory at once.
  void encodeTo(json::TextStream &out) const;
  // nullopt when the text is not JSON or fromJson() rejects it.
  static std::optional<BlockingState>
  decode(std::string_view text, std::vector<std::string> *droppedWebSessions = nullptr);

  // --- Effective hard lists -------------------------------------------------

  std::vector<std::string> effectiveHardDomains() const;
  // !effectiveHardDomains().empty(), without building the list.
  bool hasEffectiveHardDomains() const;
  std::vector<std::string> effectiveHardApps() const;
  std::set<std::string> situationHardApps() const;

  // --- state.json -----------------------------------------------------------

  // Publishes filter_state.json beside state.json. The DNS/filter-state
  // subsystem supplies it; it reports its own failures.
  using FilterProjection =
      std::function<void(const BlockingState &state, const std::string &statePath)>;

  // Never fails. A missing file gives a fresh state silently. A file that
  // exists but cannot be read or decoded is logged, moved aside to
  // "state.json.corrupt.<seconds>.<pid>" (never deleted) and a fresh state is
  // returned. A decoded state has its open request ids and confirmed-closed
  // app sessions pruned.
  static BlockingState load(const std::string &statePath, const platform::Clocks &clocks,
                            const log::Sink &log = log::stderrSink());

  // Publishes the filter projection first (if given), then replaces state.json
  // atomically with an owner-only (0600) file. A failure keeps the previous
  // file and is logged as an ENFORCEMENT-HEALTH line; the next save retries.
  void save(const std::string &statePath, const FilterProjection &writeFilterState,
            const log::Sink &log = log::stderrSink()) const;

  // Writes `state` to `path` exactly like save() but without the filter
  // projection, and tells whether the file now holds it; logs nothing. Records
  // that must be on disk before they count in memory go through here.
  static bool writeChecked(const BlockingState &state, const std::string &path);

private:
  // toJson() without the string lists and list maps.
  json::Json scalarJson() const;
  // Calls visit(key, list) for every string list and list map present.
  template <typename Visit> void forEachList(Visit &&visit) const;
};

} // namespace qm
