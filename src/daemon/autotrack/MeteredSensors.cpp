/*
 * Checks, stores and reads what browser instances report about the sites they have open.
 * ingestFrame replaces an instance's entry and ingestGone marks it disconnected, with sequence
 * numbers deciding which of the two is newer. openParents and holdViews then read the entries that
 * are not disconnected, for charging and for stop holds, and prune drops those not heard from for
 * too long. The ingest functions do not check the text they are given, so reportProblem or
 * goneProblem has to run first.
 */
#include "daemon/autotrack/MeteredSensors.h"

#include "base/log/LogLine.h"
#include "extension-support/FilterHostnamePolicy.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <span>

namespace qm::MeteredSensors {

namespace {

bool isHostNameByte(unsigned char c) {
  return std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_';
}

bool isHostName(std::string_view text) {
  return !text.empty() && text.size() <= maxHostNameBytes &&
         std::all_of(text.begin(), text.end(),
                     [](char c) { return isHostNameByte(static_cast<unsigned char>(c)); });
}

// Space and control bytes are refused along with everything beyond ASCII. An empty text passes,
// having no byte to refuse.
bool isPrintableToken(std::string_view text, std::size_t maxBytes) {
  return text.size() <= maxBytes && std::all_of(text.begin(), text.end(), [](char c) {
           const auto byte = static_cast<unsigned char>(c);
           return byte > 0x20 && byte < 0x7f;
         });
}

// Returns nothing when the list is fine. The count is checked first, so an overlong list is
// refused without reading its names.
std::optional<std::string> listProblem(const std::vector<std::string> &list, std::string_view key,
                                       std::size_t maxCount) {
  if (list.size() > maxCount) {
    return std::string(key) + " holds more than " + std::to_string(maxCount) + " entries";
  }
  if (!std::all_of(list.begin(), list.end(), isHostName)) {
    return std::string(key) + " holds a name that is not an ASCII host name";
  }
  return std::nullopt;
}

std::string instanceText(const std::string &instance) {
  return "(instance=" + log::escapeOutside(instance) + ")";
}

std::string lowerCased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

} // namespace

// Returns the first problem found, or nothing if the report can be taken. A report without
// openHosts is valid.
std::optional<std::string> reportProblem(const MeteredSensorReport &report) {
  if (auto problem = goneProblem(report.instance)) {
    return problem;
  }
  if (auto problem = listProblem(report.parents, "parents", maxParents)) {
    return problem;
  }
  if (report.openHosts) {
    if (auto problem = listProblem(*report.openHosts, "open_hosts", maxOpenHosts)) {
      return problem;
    }
  }
  if (report.afterHold.size() > maxAfterHold) {
    return "after_hold holds more than " + std::to_string(maxAfterHold) + " entries";
  }
  if (!std::all_of(report.afterHold.begin(), report.afterHold.end(),
                   [](const auto &id) { return isPrintableToken(id, maxHoldIdBytes); })) {
    return std::string("after_hold holds an id that is not a short printable token");
  }
  return std::nullopt;
}

std::optional<std::string> goneProblem(std::string_view instance) {
  if (!isPrintableToken(instance, maxInstanceBytes)) {
    return std::string("instance is not a short printable token");
  }
  return std::nullopt;
}

// The new entry is built in full and then put in place of the old one, so a parent the frame no
// longer names is no longer open. A refused frame leaves accepted unset and gives its reason in
// ignored.
Ingest ingestFrame(Instances &instances, const MeteredSensorReport &report, double now,
                   const std::set<std::string> &heldDomains) {
  Ingest ingest;
  const std::string who = instanceText(report.instance);
  const SensorKey key{report.account, report.instance};
  SensorInstance *const known = instances.find(key);
  if (known != nullptr) {
    // Only a frame newer than the gone message brings the instance back. With goneMaxSeq 5, frame
    // 6 clears the mark; a late frame 4 above the high water is stored, but the instance stays
    // disconnected.
    if (known->disconnectedAt && known->goneMaxSeq && *known->goneMaxSeq < report.seq) {
      ingest.lines.push_back("metered_sensor_gone: cleared by seq " + std::to_string(report.seq) +
                             " > " + std::to_string(*known->goneMaxSeq) + " " + who);
      known->disconnectedAt.reset();
      known->goneMaxSeq.reset();
    }
    // An equal number is refused too, so a repeated frame changes nothing. goneMaxSeq is never
    // below highWaterSeq, so a frame that cleared the mark above also passes here.
    if (known->highWaterSeq >= report.seq) {
      ingest.ignored =
          "stale seq " + std::to_string(report.seq) + " <= " + std::to_string(known->highWaterSeq);
      ingest.lines.push_back("metered_open_set: " + ingest.ignored + " " + who + " — ignored");
      return ingest;
    }
  }

  SensorInstance next;
  // Lower case, because the stop holds look their domain up in this set by exact text.
  for (const auto &parent : report.parents) {
    next.open.insert(lowerCased(parent));
  }
  next.highWaterSeq = report.seq;
  next.lastSeenAt = now;
  next.queryOk = report.queryOk;
  next.afterHold = {report.afterHold.begin(), report.afterHold.end()};
  // Unset and empty differ: without the list chargeableParents keeps all reported parents, with an
  // empty one it keeps none.
  if (report.openHosts) {
    next.openHosts.emplace(report.openHosts->begin(), report.openHosts->end());
  }
  // Carries over what the frame itself does not tell. This must happen before the entry is
  // replaced below, as known points at the old one.
  if (known != nullptr) {
    next.disconnectedAt = known->disconnectedAt;
    next.goneMaxSeq = known->goneMaxSeq;
    // Counts failures in a row: failed, failed, good, failed gives 1, 2, 0, 1.
    next.failedQueryStreak = report.queryOk ? 0 : known->failedQueryStreak + 1;
  } else {
    next.failedQueryStreak = report.queryOk ? 0 : 1;
  }
  // Copied out because next is moved away by the call below and the streak is still needed after
  // it.
  const int streak = next.failedQueryStreak;
  // Placed anew as the newest of its account's: at the bound, the account
  // gives up its own instance heard from longest ago.
  if (!instances.takeReplacingOwnOldest(report.account, key, std::move(next))) {
    ingest.ignored = "no place for another instance";
    ingest.lines.push_back("metered_open_set: " + ingest.ignored + " " + who + " — ignored");
    return ingest;
  }
  ingest.failedQueryStreak = streak;
  if (auto line = stopHoldPinLogLine(report.instance, streak, heldDomains)) {
    ingest.lines.push_back(std::move(*line));
  }
  ingest.accepted = true;
  return ingest;
}

Ingest ingestGone(Instances &instances, std::uint32_t account, const std::string &instance,
                  std::int64_t maxSeq, double now) {
  Ingest ingest;
  const std::string who = instanceText(instance);
  SensorInstance *const known = instances.find(SensorKey{account, instance});
  if (known == nullptr) {
    ingest.ignored = "unknown instance";
    ingest.lines.push_back("metered_sensor_gone: unknown instance " + who + " — ignored");
    return ingest;
  }
  SensorInstance &stored = *known;
  // A frame newer than the gone message has already arrived, so the message is out of date: with a
  // high water of 8, a maxSeq of 7 is ignored and 8 is taken.
  if (maxSeq < stored.highWaterSeq) {
    ingest.ignored =
        "high-water " + std::to_string(stored.highWaterSeq) + " > maxSeq " + std::to_string(maxSeq);
    ingest.lines.push_back("metered_sensor_gone: " + ingest.ignored + " " + who + " — ignored");
    return ingest;
  }
  // A repeated gone message keeps the time of the first one, while goneMaxSeq can only rise.
  if (!stored.disconnectedAt) {
    stored.disconnectedAt = now;
  }
  stored.goneMaxSeq = std::max(stored.goneMaxSeq.value_or(maxSeq), maxSeq);
  ingest.lines.push_back("metered_sensor_gone: armed maxSeq " + std::to_string(*stored.goneMaxSeq) +
                         " " + who + ", closing now");
  ingest.accepted = true;
  return ingest;
}

// Goes by the last accepted frame; a gone message does not renew lastSeenAt. An entry exactly
// liveSeconds old is kept.
void prune(Instances &instances, double now) {
  instances.eraseIf([now](const SensorKey &, const SensorInstance &sensor) {
    return now - sensor.lastSeenAt > liveSeconds;
  });
}

std::set<std::string>
chargeableParents(const std::set<std::string> &reported,
                  const std::optional<std::set<std::string>> &openHosts,
                  const std::function<bool(const std::string &)> &hostIsNotHard) {
  if (!openHosts) {
    return reported;
  }
  std::vector<std::string> kept;
  for (const auto &host : *openHosts) {
    if (hostIsNotHard(host)) {
      kept.push_back(host);
    }
  }
  std::set<std::string> chargeable;
  for (const auto &parent : reported) {
    // Matched against a list of one, so that a hit tells which parent it belongs to.
    const std::array<std::string, 1> only{parent};
    if (std::any_of(kept.begin(), kept.end(), [&](const std::string &host) {
          return FilterHostnamePolicy::isEqualOrUnder(host, std::span<const std::string>(only));
        })) {
      chargeable.insert(parent);
    }
  }
  return chargeable;
}

// Joins the parents of all instances, so a site open in two browsers appears once. A disconnected
// instance stops counting at once, without waiting for prune.
std::set<std::string> openParents(const Instances &instances,
                                  const std::function<bool(const std::string &)> &hostIsNotHard) {
  std::set<std::string> open;
  instances.forEach([&](const SensorKey &, const SensorInstance &sensor) {
    if (!sensor.disconnectedAt) {
      open.merge(chargeableParents(sensor.open, sensor.openHosts, hostIsNotHard));
    }
  });
  return open;
}

// Passes on the parents as reported, not narrowed by chargeableParents: a site that is not charged
// still counts as shown when a hold is judged.
std::vector<WebAutoTrackManager::HoldSensorView> holdViews(const Instances &instances) {
  std::vector<WebAutoTrackManager::HoldSensorView> views;
  instances.forEach([&](const SensorKey &, const SensorInstance &sensor) {
    if (!sensor.disconnectedAt) {
      views.push_back({sensor.open, sensor.queryOk, sensor.afterHold});
    }
  });
  return views;
}

// Speaks at the first failure and then at every fifth, so streaks 1, 5 and 10 give a line and
// those between stay silent. Without held domains a failed query pins nothing and is not logged.
std::optional<std::string> stopHoldPinLogLine(const std::string &instance, int streak,
                                              const std::set<std::string> &heldDomains) {
  if (streak <= 0 || heldDomains.empty()) {
    return std::nullopt;
  }
  std::string joined;
  for (const auto &domain : heldDomains) {
    joined += (joined.empty() ? "" : ",") + log::escapeOutside(domain);
  }
  const std::string who = log::escapeOutside(instance);
  if (streak == 1) {
    return "web stop hold PINNED by instance=" + who +
           ": its tab query failed (query_ok=false), so held domains=" + joined +
           " wait; a failed query is never read as leaving the site";
  }
  if (streak % 5 == 0) {
    return "web stop hold PIN ESCALATION instance=" + who + ": " + std::to_string(streak) +
           " consecutive failed tab queries keep domains=" + joined +
           " held; no timer lifts a hold, so check that browser's extension (tabs permission, "
           "a hung worker)";
  }
  return std::nullopt;
}

} // namespace qm::MeteredSensors
