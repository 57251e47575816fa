#pragma once

#include "base/share/AccountedTable.h"
#include "daemon/autotrack/MeteredSensorReport.h"
#include "daemon/autotrack/SensorInstance.h"
#include "daemon/autotrack/WebAutoTrackManager.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// What became of a report or a goodbye, as its sender is told.
struct SensorAnswer {
  enum class Kind {
    taken,   // the records changed
    ignored, // within bounds, but out of order or for no known instance
    refused, // outside the bounds; it never reached the records
  };
  Kind kind = Kind::taken;
  std::string reason; // why ignored or refused

  bool operator==(const SensorAnswer &) const = default;
};

// The browser sensors' records and what is derived from them: report
// ordering by sequence number, goodbyes, ageing, the chargeable open domains
// and the views the stop holds judge by. Pure: the caller gives the
// monotonic "now", writes the returned lines and runs any reconcile.
namespace MeteredSensors {

// A browser's label is its own: any account's extension may choose any
// label, so an instance is known by the account that reported it as well,
// and a report or a goodbye names only the instances of its own account.
struct SensorKey {
  std::uint32_t account = 0;
  std::string instance;
  auto operator<=>(const SensorKey &) const = default;
};

// The records, in places shared out by account: an account past its share
// gives up its own record heard from longest ago, never another's.
using Instances = AccountedTable<SensorKey, SensorInstance>;

// An instance that has not reported for longer than this is forgotten.
inline constexpr double liveSeconds = 150;
inline constexpr std::size_t maxInstances = 1024;
inline Instances noInstances() { return Instances(maxInstances); }
// Bounds of one report: the native host relays what any page script could
// make the extension say, so nothing outside them reaches the engine.
inline constexpr std::size_t maxParents = 256;
inline constexpr std::size_t maxOpenHosts = 1024;
inline constexpr std::size_t maxAfterHold = 256;
inline constexpr std::size_t maxHostNameBytes = 253;
inline constexpr std::size_t maxInstanceBytes = 128;
inline constexpr std::size_t maxHoldIdBytes = 64;

// Why a report or a goodbye is refused before it reaches the engine, or
// nullopt when it is within bounds. Host names must be in their ASCII
// (punycode) form.
std::optional<std::string> reportProblem(const MeteredSensorReport &report);
std::optional<std::string> goneProblem(std::string_view instance);

struct Ingest {
  bool accepted = false; // the records changed and a reconcile is due
  std::vector<std::string> lines;
  // Why nothing changed, when not accepted.
  std::string ignored;
  // Of an accepted report: its instance's failed tab queries in a row.
  int failedQueryStreak = 0;
};

// A report, at monotonic `now`; `heldDomains` feed the pin line.
Ingest ingestFrame(Instances &instances, const MeteredSensorReport &report, double now,
                   const std::set<std::string> &heldDomains);
// A goodbye of `account`'s instance, at monotonic `now`.
Ingest ingestGone(Instances &instances, std::uint32_t account, const std::string &instance,
                  std::int64_t maxSeq, double now);

// Forgets the instances quiet for more than `liveSeconds`.
void prune(Instances &instances, double now);

// The parents of `reported` that some open host not hard-blocked sits at or
// under; `reported` itself when the browser named no hosts.
std::set<std::string>
chargeableParents(const std::set<std::string> &reported,
                  const std::optional<std::set<std::string>> &openHosts,
                  const std::function<bool(const std::string &)> &hostIsNotHard);

// The union of the connected instances' chargeable parents (call `prune` first).
std::set<std::string> openParents(const Instances &instances,
                                  const std::function<bool(const std::string &)> &hostIsNotHard);

// One view per connected instance (call `prune` first).
std::vector<WebAutoTrackManager::HoldSensorView> holdViews(const Instances &instances);

// The line that makes a browser whose tab queries fail visible while holds
// wait on it: at its 1st failed report in a row and every 5th after.
std::optional<std::string> stopHoldPinLogLine(const std::string &instance, int streak,
                                              const std::set<std::string> &heldDomains);

} // namespace MeteredSensors
} // namespace qm
