/*
 * Serialises the policy part of a filter state once, as one text fragment per member, and merges
 * fresh lease fragments into it for each write. The constructor takes the key order and the
 * scalars from a toJson() object, but the lists straight from the caller's vectors. writeText()
 * stamps a default state to get the lease fragments in the same way, and text() collects that
 * output in a string. Writing leaves the kept fragments unchanged, so one encoding serves many
 * leases.
 */
#include "daemon/dns/FilterStateEncoding.h"

#include "base/json/ListText.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace qm {
namespace {

// These must equal the lease keys of FilterState::toJson(): writeText() drops a key that is not
// listed here.
constexpr std::array<std::string_view, 4> kLeaseKeys = {
    "leaseBootSessionUUID", "leaseUntilUptimeNs", "leaseWrittenContinuousNs",
    "leaseProcessStartContinuousNs"};

bool isLeaseKey(std::string_view key) {
  for (const auto lease : kLeaseKeys) {
    if (key == lease) {
      return true;
    }
  }
  return false;
}

// One member as the compact form writes it inside an object.
std::string member(const std::string &key, const json::Json &value) {
  return json::compact(json::Json(key)) + ":" + json::compact(value);
}

} // namespace

void stampLease(FilterState &state, const std::optional<FilterLease> &lease) {
  state.leaseBootSessionUUID = lease ? std::optional(lease->bootSessionUUID) : std::nullopt;
  state.leaseUntilUptimeNs = lease ? std::optional(lease->untilUptimeNs) : std::nullopt;
  // These two are optional within the lease itself, so they can stay empty although a lease is
  // given.
  state.leaseWrittenContinuousNs = lease ? lease->writtenContinuousNs : std::nullopt;
  state.leaseProcessStartContinuousNs = lease ? lease->processStartContinuousNs : std::nullopt;
}

FilterStateEncoding::FilterStateEncoding(const FilterState &state) {
  // The lists are written straight to text; the few other members go through
  // the JSON value.
  FilterState scalars;
  // A new scalar member must be copied here, or its default is written; a new list must join the
  // table below, or it is written as empty.
  scalars.schemaVersion = state.schemaVersion;
  scalars.shouldBlock = state.shouldBlock;
  scalars.enforce = state.enforce;
  const std::array<std::pair<std::string_view, const std::vector<std::string> *>, 6> lists = {{
      {"blockedDomains", &state.blockedDomains},
      {"blockedIPs", &state.blockedIPs},
      {"meteredIPPrefixes", &state.meteredIPPrefixes},
      {"meteredDomains", &state.meteredDomains},
      {"controlPlaneFloorHosts", &state.controlPlaneFloorHosts},
      {"controlPlaneFloorIPs", &state.controlPlaneFloorIPs},
  }};
  const json::Json object = scalars.toJson();
  for (const auto &item : object.items()) {
    const std::string &key = item.key();
    if (isLeaseKey(key)) {
      continue;
    }
    const auto list = std::find_if(lists.begin(), lists.end(),
                                   [&key](const auto &entry) { return entry.first == key; });
    members_.emplace_back(key, list == lists.end() ? member(key, item.value())
                                                   : json::compact(json::Json(key)) + ":" +
                                                         json::ListText::compact(*list->second));
  }
}

std::string FilterStateEncoding::text(const std::optional<FilterLease> &lease) const {
  std::string text;
  json::TextStream out([&text](std::string_view run) { text += run; });
  writeText(lease, out);
  out.flush();
  return text;
}

void FilterStateEncoding::writeText(const std::optional<FilterLease> &lease,
                                    json::TextStream &out) const {
  // Only the lease fields are encoded afresh; the object's own key order
  // decides where they fall among the kept members.
  FilterState leaseOnly;
  stampLease(leaseOnly, lease);
  json::ListText::Members fresh;
  const json::Json leaseObject = leaseOnly.toJson();
  for (const auto &[key, value] : leaseObject.items()) {
    // The default state also yields the policy keys with default values; they must not reach the
    // merge beside the kept ones.
    if (isLeaseKey(key)) {
      fresh.emplace_back(key, member(key, value));
    }
  }
  json::ListText::mergedObject(members_, fresh, "{", ",", "}", out);
}

} // namespace qm
