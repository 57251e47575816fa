/*
 * Stores timed readings of the installed filter copies and of the configuration, and derives one
 * phase and one state from them for a given moment. The record methods keep readings in time order
 * and tell the caller when the copies should be read again. The questions compute their answer
 * from the stored readings on each call, so an answer can change just because time passes.
 * extensionPhase judges the copies first; state looks at the configuration only once a copy is
 * approved.
 */
#include "app/health/FilterHealth.h"

#include <algorithm>
#include <cmath>

namespace qm {

namespace {

using Phase = FilterHealth::ExtensionPhase;
using State = FilterHealth::FilterState;

// A reading with a time later than now has a negative age and so counts as within the bound.
bool within(double now, double at, double bound) { return now - at <= bound; }

bool anyOf(const std::vector<FilterHealth::ExtensionRecord> &records,
           bool (*test)(const FilterHealth::ExtensionRecord &)) {
  return std::any_of(records.begin(), records.end(), test);
}

} // namespace

bool isActive(const FilterHealth::ExtensionRecord &r) {
  return r.isEnabled && !r.isAwaitingUserApproval && !r.isUninstalling;
}

bool isWaiting(const FilterHealth::ExtensionRecord &r) {
  return r.isAwaitingUserApproval && !r.isUninstalling;
}

bool isDormant(const FilterHealth::ExtensionRecord &r) {
  return !r.isEnabled && !r.isAwaitingUserApproval && !r.isUninstalling;
}

std::optional<double> FilterHealth::latestPropertiesTime() const {
  if (!properties) {
    return std::nullopt;
  }
  const double at = std::visit([](const auto &p) { return p.at; }, *properties);
  // A failure that left the records in place still counts as the latest attempt, both for the due
  // rule and for refusing older readings.
  return propertiesFailedAt ? std::max(at, *propertiesFailedAt) : at;
}

bool FilterHealth::propertiesDueAt(double at) const {
  const auto latest = latestPropertiesTime();
  return !latest || at - *latest >= kPropertiesDueSeconds;
}

bool FilterHealth::acceptsPropertiesAt(double at) const {
  // Without this test a NaN time would be accepted as the first reading, and since comparisons
  // with NaN are false, each later reading would then be refused.
  if (std::isnan(at)) {
    return false;
  }
  const auto latest = latestPropertiesTime();
  return !latest || at >= *latest;
}

bool FilterHealth::recordConfig(bool enabled, bool awaitingApproval, double at) {
  // A reading with the same time as the stored one replaces it; only a strictly older one is
  // dropped.
  const bool newer = !config || at >= std::visit([](const auto &c) { return c.at; }, *config);
  if (newer) {
    config = ConfigEnabled{enabled, at};
  }
  // Taken even when the reading itself was too old to store, because the flag has no time of its
  // own to compare.
  requestAwaitingApproval = awaitingApproval;
  return propertiesDueAt(at);
}

bool FilterHealth::recordConfigFailure(bool awaitingApproval, double at) {
  const bool newer = !config || at >= std::visit([](const auto &c) { return c.at; }, *config);
  if (newer) {
    config = ConfigFailed{at};
  }
  requestAwaitingApproval = awaitingApproval;
  return propertiesDueAt(at);
}

void FilterHealth::recordProperties(std::vector<ExtensionRecord> records, double at) {
  if (!acceptsPropertiesAt(at)) {
    return;
  }
  properties = Records{std::move(records), at};
  // These records are at least as new as the failure, so it must no longer count towards cantCheck
  // or the due rule.
  propertiesFailedAt.reset();
}

void FilterHealth::recordPropertiesFailure(double at) {
  if (!acceptsPropertiesAt(at)) {
    return;
  }
  // A passing failure does not throw away a picture that is still fresh.
  if (const Records *records = recordsReading();
      records && within(at, records->at, kPropertiesFreshSeconds)) {
    // Freshness was measured at the time of the failure: with records from 0, a failure at 100 is
    // only noted here, while one at 400 replaces them below.
    propertiesFailedAt = at;
    return;
  }
  properties = PropertiesFailed{at};
  // The failure now lives in properties itself, so the separate mark would be a stale duplicate.
  propertiesFailedAt.reset();
}

const FilterHealth::Records *FilterHealth::recordsReading() const {
  return properties ? std::get_if<Records>(&*properties) : nullptr;
}

const FilterHealth::ConfigEnabled *FilterHealth::configReading() const {
  return config ? std::get_if<ConfigEnabled>(&*config) : nullptr;
}

const std::vector<FilterHealth::ExtensionRecord> *FilterHealth::freshRecords(double now) const {
  const Records *records = recordsReading();
  return records && within(now, records->at, kPropertiesFreshSeconds) ? &records->list : nullptr;
}

std::optional<bool> FilterHealth::freshConfigEnabled(double now) const {
  const ConfigEnabled *reading = configReading();
  if (reading && within(now, reading->at, kConfigFreshSeconds)) {
    return reading->enabled;
  }
  return std::nullopt;
}

FilterHealth::FreshProperties FilterHealth::freshProperties(double now) const {
  if (!properties) {
    return {FreshProperties::Kind::neverRead, {}};
  }
  if (const auto *records = freshRecords(now)) {
    return {FreshProperties::Kind::records, *records};
  }
  return {FreshProperties::Kind::notFresh, {}};
}

FilterHealth::ExtensionPhase FilterHealth::extensionPhase(double now) const {
  // The app's own pending request comes before any reading, so the phase is awaiting even when
  // nothing was read or a copy is active.
  if (requestAwaitingApproval) {
    return Phase::awaiting;
  }
  const auto *records = freshRecords(now);
  if (!records) {
    return Phase::unknown;
  }
  // Active is tested before waiting, so a running copy outweighs another one that still waits for
  // approval. An empty fresh list passes both tests and ends as notActivated.
  if (anyOf(*records, isActive)) {
    return Phase::approved;
  }
  if (anyOf(*records, isWaiting)) {
    return Phase::awaiting;
  }
  return Phase::notActivated;
}

FilterHealth::FilterState FilterHealth::state(double now) const {
  switch (extensionPhase(now)) {
  case Phase::awaiting:
    return State::awaitingApproval;
  case Phase::notActivated:
    return State::off;
  case Phase::unknown: {
    const auto *failed = properties ? std::get_if<PropertiesFailed>(&*properties) : nullptr;
    // A failure can be held in either of two places, depending on whether it replaced the records.
    // Once it is more than 300 s old the state goes back from cantCheck to checking.
    const bool recentFailure =
        (failed && within(now, failed->at, kPropertiesFailureRecentSeconds)) ||
        (propertiesFailedAt && within(now, *propertiesFailedAt, kPropertiesFailureRecentSeconds));
    return recentFailure ? State::cantCheck : State::checking;
  }
  case Phase::approved:
    break;
  }
  if (!config) {
    return State::checking;
  }
  // Takes the time of either kind of reading, so a failed configuration reading gives cantCheck
  // only for 10 s and checking after that.
  const double at = std::visit([](const auto &c) { return c.at; }, *config);
  if (!within(now, at, kConfigFreshSeconds)) {
    return State::checking;
  }
  const ConfigEnabled *reading = configReading();
  if (!reading) {
    return State::cantCheck;
  }
  return reading->enabled ? State::on : State::off;
}

std::optional<double> FilterHealth::conclusiveObservedAt(double now) const {
  switch (extensionPhase(now)) {
  case Phase::approved: {
    const Records *records = recordsReading();
    if (records && freshConfigEnabled(now).has_value()) {
      // The answer rests on both readings and is only as recent as the older one: records from 3
      // and a configuration from 5 give 3.
      return std::min(records->at, configReading()->at);
    }
    return std::nullopt;
  }
  case Phase::notActivated:
    // The pointer cannot be null here, because notActivated is reached only through fresh records.
    return recordsReading()->at;
  case Phase::awaiting:
  case Phase::unknown:
    break;
  }
  return std::nullopt;
}

std::optional<double> FilterHealth::observationAge(double now) const {
  const auto ageSince = [now](double at) { return std::max(0.0, now - at); };
  switch (extensionPhase(now)) {
  case Phase::approved: {
    const auto at = conclusiveObservedAt(now);
    return at ? std::optional<double>(ageSince(*at)) : std::nullopt;
  }
  case Phase::awaiting:
    if (requestAwaitingApproval) {
      // No time is stored with the request flag, so it counts as seen right now. Without the flag,
      // awaiting came from fresh records, whose time is used below.
      return 0.0;
    }
    return ageSince(recordsReading()->at);
  case Phase::notActivated:
    return ageSince(recordsReading()->at);
  case Phase::unknown:
    break;
  }
  return std::nullopt;
}

std::optional<bool> FilterHealth::hasActiveExtension(double now) const {
  const auto *records = freshRecords(now);
  // Unknown is kept apart from false, which means a fresh list without an active copy.
  if (!records) {
    return std::nullopt;
  }
  return anyOf(*records, isActive);
}

bool FilterHealth::configEnabledWithoutExtension(double now) const {
  const auto *records = freshRecords(now);
  // An empty optional also differs from true, so a stale or failed configuration reading ends
  // here. An empty list gives false too: the answer needs at least one listed copy.
  if (freshConfigEnabled(now) != true || !records || records->empty()) {
    return false;
  }
  return std::none_of(records->begin(), records->end(), [](const ExtensionRecord &r) {
    return (r.isEnabled || r.isAwaitingUserApproval) && !r.isUninstalling;
  });
}

bool FilterHealth::hasDormantCurrentExtension(
    double now, const std::optional<ExtensionVersionOrder::Version> &bundled) const {
  const auto *records = freshRecords(now);
  if (!bundled || !records || records->empty() || anyOf(*records, isActive)) {
    return false;
  }
  for (const ExtensionRecord &record : *records) {
    if (!isDormant(record) || !record.shortVersion || !record.buildVersion) {
      continue;
    }
    // The build decides only between equal short versions: 1.1 build 99 is still older than 1.2
    // build 40. A short version that does not parse compares equal, which leaves the choice to the
    // build.
    const int byShort = ExtensionVersionOrder::compare(*record.shortVersion, bundled->shortVersion);
    if (byShort > 0) {
      return true;
    }
    if (byShort == 0 && ExtensionVersionOrder::compare(*record.buildVersion, bundled->build) >= 0) {
      return true;
    }
  }
  return false;
}

const char *phaseName(FilterHealth::ExtensionPhase phase) {
  switch (phase) {
  case Phase::approved:
    return "approved";
  case Phase::awaiting:
    return "awaiting";
  case Phase::notActivated:
    return "notActivated";
  case Phase::unknown:
    break;
  }
  return "unknown";
}

const char *stateName(FilterHealth::FilterState state) {
  switch (state) {
  case State::checking:
    return "checking";
  case State::cantCheck:
    return "cantCheck";
  case State::awaitingApproval:
    return "awaitingApproval";
  case State::off:
    return "off";
  case State::on:
    break;
  }
  return "on";
}

} // namespace qm
