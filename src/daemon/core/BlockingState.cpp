/*
 * Turns the daemon's state into JSON text and back, and hands its block lists to SituationLane to
 * work out the hard-blocked ones. Writing has two halves: scalarJson() covers scalars and records,
 * forEachList() the string lists and list maps. toJson() joins them in memory, while encodeTo()
 * streams the lists. Reading runs from decode() into fromJson(), which looks fields up by the same
 * keys, so a new field has to be added on both sides. Non-finite numbers are replaced or left out
 * on writing; on reading, a malformed field makes fromJson() throw and decode() return nullopt.
 */
#include "daemon/core/BlockingState.h"

#include "base/json/ListText.h"
#include "daemon/autotrack/StateFileDate.h"
#include "daemon/core/SituationLane.h"

#include <cmath>

namespace qm {

namespace {

using List = BlockingState::List;
using ListMap = BlockingState::ListMap;

// An absent key gives nullopt, while a present but empty object gives an empty map, so the two
// stay distinct across a save and load. One bad list inside the map fails the whole map.
std::optional<ListMap> optionalListMap(const json::Json &object, std::string_view key) {
  const json::Json *member = json::optionalMember(object, key);
  if (member == nullptr) {
    return std::nullopt;
  }
  const json::Json &map = json::requireObject(*member, key);
  ListMap out;
  for (const auto &[name, list] : map.items()) {
    // Passes the key of the whole map, not the entry's name, so an error points at the field in
    // state.json.
    out[name] = json::stringList(list, key);
  }
  return out;
}

std::optional<std::map<std::string, std::string>> optionalStringMap(const json::Json &object,
                                                                    std::string_view key) {
  const json::Json *member = json::optionalMember(object, key);
  if (member == nullptr) {
    return std::nullopt;
  }
  const json::Json &map = json::requireObject(*member, key);
  std::map<std::string, std::string> out;
  for (const auto &[name, value] : map.items()) {
    // Checked before get() so that a wrong type is reported as a DecodeError naming the field, not
    // as the JSON library's own exception.
    if (!value.is_string()) {
      throw json::DecodeError("\"" + std::string(key) + "\": expected string values");
    }
    out[name] = value.get<std::string>();
  }
  return out;
}

// Record must offer a static fromJson(). Its exceptions are not caught here, so one bad entry
// rejects the whole array, and with it the file; webSessionRows() is the tolerant counterpart.
template <typename Record>
std::vector<Record> records(const json::Json &value, std::string_view key) {
  if (!value.is_array()) {
    throw json::DecodeError("\"" + std::string(key) + "\": expected an array");
  }
  std::vector<Record> out;
  out.reserve(value.size());
  for (const auto &entry : value) {
    out.push_back(Record::fromJson(entry));
  }
  return out;
}

// The rows that decode; each one that fails is described in `dropped`.
std::vector<WebAutoTrackSessionState> webSessionRows(const json::Json &value,
                                                     std::vector<std::string> *dropped) {
  if (!value.is_array()) {
    throw json::DecodeError("\"webSessions\": expected an array");
  }
  std::vector<WebAutoTrackSessionState> out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // The try sits inside the loop, so a failure costs one row. With two rows and the second one
    // bad, the first is kept and `dropped` gets a text starting "row 1", the index counting from 0
    // in the file's array. If no row decodes, the result is an empty list, not an absent one.
    try {
      out.push_back(WebAutoTrackSessionState::fromJson(value[i]));
    } catch (const std::exception &error) {
      // The caller may pass null when it has no use for the dropped rows; they are skipped all the
      // same.
      if (dropped != nullptr) {
        dropped->push_back("row " + std::to_string(i) + " (" + error.what() +
                           "): " + json::compact(value[i]));
      }
    }
  }
  return out;
}

template <typename Record> json::Json recordsToJson(const std::vector<Record> &list) {
  // Starts as an array because a default Json is null: an empty list must be written as [], or
  // records() and webSessionRows() would reject it at the next load.
  json::Json out = json::Json::array();
  for (const auto &record : list) {
    out.push_back(record.toJson());
  }
  return out;
}

template <typename T>
void putOptional(json::Json &out, const char *key, const std::optional<T> &v) {
  // Tests presence, not the value: an optional bool holding false or a number holding 0 is still
  // written.
  if (v) {
    out[key] = *v;
  }
}

// Dates are kept apart from putOptional() because they are stored in the form dateToJson() gives,
// which statefile::optionalDate() reads back.
void putOptionalDate(json::Json &out, const char *key, const std::optional<double> &v) {
  if (v) {
    out[key] = statefile::dateToJson(*v);
  }
}

// Finite values pass unchanged, zero and negatives included; NaN and both infinities give the
// fallback.
double finiteOr(double value, double fallback) { return std::isfinite(value) ? value : fallback; }

} // namespace

json::Json BlockingState::scalarJson() const {
  // A default-constructed state supplies the fallbacks, so they follow the defaults in the header:
  // a NaN lowLpThreshold is written as 2, a NaN energy as 0.
  const BlockingState fresh;
  json::Json out = json::Json::object();
  out["shouldBlock"] = shouldBlock;
  putOptionalDate(out, "lastSync", lastSync);
  putOptional(out, "authToken", authToken);
  putOptional(out, "apiBaseUrl", apiBaseUrl);
  out["energy"] = finiteOr(energy, fresh.energy);
  out["webBlockingEnabled"] = webBlockingEnabled;
  out["coinsEnabled"] = coinsEnabled;
  putOptional(out, "lastSSEEventId", lastSSEEventId);
  putOptional(out, "blockReason", blockReason);
  putOptional(out, "activeTaskTitle", activeTaskTitle);
  // This field is optional, so a non-finite rate can simply be left out and loads as absent; the
  // required numbers need a fallback instead.
  if (activeTaskEarnRate && std::isfinite(*activeTaskEarnRate)) {
    out["activeTaskEarnRate"] = *activeTaskEarnRate;
  }
  out["notifyMacosLowLp"] = notifyMacosLowLp;
  out["notifyMacosNoLp"] = notifyMacosNoLp;
  out["notifyMacosHighLp"] = notifyMacosHighLp;
  out["notifyMacosAutoTrackStart"] = notifyMacosAutoTrackStart;
  out["notifyMacosAutoTrackStop"] = notifyMacosAutoTrackStop;
  putOptional(out, "notifyMacosAppBlocked", notifyMacosAppBlocked);
  out["lowLpThreshold"] = finiteOr(lowLpThreshold, fresh.lowLpThreshold);
  out["highLpThreshold"] = finiteOr(highLpThreshold, fresh.highLpThreshold);
  out["autoTrackSessions"] = recordsToJson(autoTrackSessions);
  putOptional(out, "autoTrackOpenRequestIds", autoTrackOpenRequestIds);
  // A present but empty list is written as [], so the next load tells it apart from one that was
  // never set.
  if (webSessions) {
    out["webSessions"] = recordsToJson(*webSessions);
  }
  if (webStopHolds) {
    out["webStopHolds"] = recordsToJson(*webStopHolds);
  }
  putOptional(out, "appliedWebLeaseHighWater", appliedWebLeaseHighWater);
  putOptional(out, "appliedWebEnforcementGen", appliedWebEnforcementGen);
  putOptional(out, "deviceNarrowGen", deviceNarrowGen);
  putOptional(out, "meteredLaneFrozen", meteredLaneFrozen);
  putOptionalDate(out, "accountDeletedAt", accountDeletedAt);
  putOptional(out, "accountDeletedTokenFingerprint", accountDeletedTokenFingerprint);
  if (removalPending) {
    out["removalPending"] = removalPending->toJson();
  }
  if (removalPath2) {
    out["removalPath2"] = removalPath2->toJson();
  }
  putOptional(out, "deviceApiToken", deviceApiToken);
  putOptional(out, "deviceId", deviceId);
  // Not an optional, so emptiness decides. fromJson() leaves the default when the key is absent,
  // which gives the same empty value back.
  if (!signInDevices.empty()) {
    out["signInDevices"] = signInDevices.toJson();
  }
  return out;
}

// The one place that pairs these lists with their keys, shared by toJson() and encodeTo() so that
// both write the same members. The visitor is called with List and with ListMap, so it must be
// generic. It receives references into this state, not copies.
template <typename Visit> void BlockingState::forEachList(Visit &&visit) const {
  // Skips an absent field but visits a present empty one, which is therefore written as an empty
  // list or map.
  const auto optional = [&](const char *key, const auto &value) {
    if (value) {
      visit(key, *value);
    }
  };
  visit("blockedDomains", blockedDomains);
  visit("blockedApps", blockedApps);
  visit("autoTrackDomains", autoTrackDomains);
  visit("autoTrackApps", autoTrackApps);
  visit("resolvedIPs", resolvedIPs);
  optional("resolvedIPsByDomain", resolvedIPsByDomain);
  optional("resolvedFloorIPs", resolvedFloorIPs);
  optional("meteredIPPrefixes", meteredIPPrefixes);
  optional("meteredDomains", meteredDomains);
  optional("meteredResolvedByDomain", meteredResolvedByDomain);
  optional("situationBlockedDomains", situationBlockedDomains);
  optional("situationBlockedApps", situationBlockedApps);
  optional("situationMeteredDomains", situationMeteredDomains);
  optional("situationMeteredApps", situationMeteredApps);
}

json::Json BlockingState::toJson() const {
  json::Json out = scalarJson();
  // The keys visited here do not occur in scalarJson(), so nothing written above is overwritten.
  forEachList([&out](const char *key, const auto &value) { out[key] = value; });
  return out;
}

// Has to match the isfinite checks in scalarJson(): a number guarded there and missing here would
// be replaced without being reported. With energy NaN and the rest finite, the result is just
// "energy".
std::vector<std::string> BlockingState::nonFiniteKeys() const {
  std::vector<std::string> keys;
  if (!std::isfinite(energy)) {
    keys.emplace_back("energy");
  }
  if (activeTaskEarnRate && !std::isfinite(*activeTaskEarnRate)) {
    keys.emplace_back("activeTaskEarnRate");
  }
  if (!std::isfinite(lowLpThreshold)) {
    keys.emplace_back("lowLpThreshold");
  }
  if (!std::isfinite(highLpThreshold)) {
    keys.emplace_back("highLpThreshold");
  }
  return keys;
}

BlockingState BlockingState::fromJson(const json::Json &value,
                                      std::vector<std::string> *droppedWebSessions) {
  const json::Json &o = json::requireObject(value, "state.json");
  // Starts from the fresh defaults, but each required key below either overwrites its field or
  // throws, so a default never hides a missing one. Optional fields stay empty when their key is
  // absent.
  BlockingState s;
  s.shouldBlock = json::requireBool(o, "shouldBlock");
  s.blockedDomains = json::requireStringList(o, "blockedDomains");
  s.blockedApps = json::requireStringList(o, "blockedApps");
  s.autoTrackDomains = json::requireStringList(o, "autoTrackDomains");
  s.autoTrackApps = json::requireStringList(o, "autoTrackApps");
  s.lastSync = statefile::optionalDate(o, "lastSync");
  s.authToken = json::optionalString(o, "authToken");
  s.apiBaseUrl = json::optionalString(o, "apiBaseUrl");
  s.energy = json::requireDouble(o, "energy");
  s.webBlockingEnabled = json::requireBool(o, "webBlockingEnabled");
  s.coinsEnabled = json::requireBool(o, "coinsEnabled");
  s.resolvedIPs = json::requireStringList(o, "resolvedIPs");
  s.resolvedIPsByDomain = optionalListMap(o, "resolvedIPsByDomain");
  s.resolvedFloorIPs = json::optionalStringList(o, "resolvedFloorIPs");
  s.meteredIPPrefixes = json::optionalStringList(o, "meteredIPPrefixes");
  s.meteredResolvedByDomain = optionalListMap(o, "meteredResolvedByDomain");
  s.meteredDomains = json::optionalStringList(o, "meteredDomains");
  s.lastSSEEventId = json::optionalInt64(o, "lastSSEEventId");
  s.blockReason = json::optionalString(o, "blockReason");
  s.activeTaskTitle = json::optionalString(o, "activeTaskTitle");
  s.activeTaskEarnRate = json::optionalDouble(o, "activeTaskEarnRate");
  s.notifyMacosLowLp = json::requireBool(o, "notifyMacosLowLp");
  s.notifyMacosNoLp = json::requireBool(o, "notifyMacosNoLp");
  s.notifyMacosHighLp = json::requireBool(o, "notifyMacosHighLp");
  s.notifyMacosAutoTrackStart = json::requireBool(o, "notifyMacosAutoTrackStart");
  s.notifyMacosAutoTrackStop = json::requireBool(o, "notifyMacosAutoTrackStop");
  s.notifyMacosAppBlocked = json::optionalBool(o, "notifyMacosAppBlocked");
  s.lowLpThreshold = json::requireDouble(o, "lowLpThreshold");
  s.highLpThreshold = json::requireDouble(o, "highLpThreshold");
  // The key itself is required, though its array may be empty, and one undecodable session rejects
  // the whole state.
  s.autoTrackSessions = records<AutoTrackSessionState>(json::requireMember(o, "autoTrackSessions"),
                                                       "autoTrackSessions");
  s.autoTrackOpenRequestIds = optionalStringMap(o, "autoTrackOpenRequestIds");
  if (const json::Json *list = json::optionalMember(o, "webSessions")) {
    // Bad rows are dropped here instead of throwing, but a value that is not an array still
    // rejects the state.
    s.webSessions = webSessionRows(*list, droppedWebSessions);
  }
  if (const json::Json *list = json::optionalMember(o, "webStopHolds")) {
    s.webStopHolds = records<WebStopHold>(*list, "webStopHolds");
  }
  s.appliedWebLeaseHighWater = json::optionalInt64(o, "appliedWebLeaseHighWater");
  s.appliedWebEnforcementGen = json::optionalInt64(o, "appliedWebEnforcementGen");
  s.deviceNarrowGen = json::optionalInt64(o, "deviceNarrowGen");
  s.situationBlockedDomains = json::optionalStringList(o, "situationBlockedDomains");
  s.situationBlockedApps = json::optionalStringList(o, "situationBlockedApps");
  s.situationMeteredDomains = json::optionalStringList(o, "situationMeteredDomains");
  s.situationMeteredApps = json::optionalStringList(o, "situationMeteredApps");
  s.meteredLaneFrozen = json::optionalBool(o, "meteredLaneFrozen");
  s.accountDeletedAt = statefile::optionalDate(o, "accountDeletedAt");
  s.accountDeletedTokenFingerprint = json::optionalString(o, "accountDeletedTokenFingerprint");
  if (const json::Json *record = json::optionalMember(o, "removalPending")) {
    s.removalPending = RemovalPendingState::fromJson(*record);
  }
  if (const json::Json *record = json::optionalMember(o, "removalPath2")) {
    s.removalPath2 = RemovalPath2State::fromJson(*record);
  }
  s.deviceApiToken = json::optionalString(o, "deviceApiToken");
  s.deviceId = json::optionalString(o, "deviceId");
  if (const json::Json *devices = json::optionalMember(o, "signInDevices")) {
    s.signInDevices = SignInDevices::fromJson(*devices);
  }
  return s;
}

void BlockingState::encodeTo(json::TextStream &out) const {
  // The lists are most of the file: written straight to the stream.
  std::vector<json::ListText::StreamedMember> lists;
  forEachList([&lists](const char *key, const auto &value) {
    // The callback refers to the list inside this state. That holds because the callbacks are used
    // up before encodeTo() returns; they must not be kept longer.
    lists.push_back(
        {key, [&value](json::TextStream &stream) { json::ListText::pretty(value, stream); }});
  });
  json::ListText::prettyObject(scalarJson(), std::move(lists), out);
}

std::string BlockingState::encode() const {
  std::string text;
  // The sink appends to `text`, which is declared first so that it outlives the stream.
  json::TextStream out([&text](std::string_view run) { text += run; });
  encodeTo(out);
  // Pushes out what the stream may still hold before `text` is returned; otherwise the end of the
  // JSON could be lost.
  out.flush();
  return text;
}

// Rows may already have been added to `droppedWebSessions` when a later field fails, so a nullopt
// result does not mean the list is empty.
std::optional<BlockingState> BlockingState::decode(std::string_view text,
                                                   std::vector<std::string> *droppedWebSessions) {
  auto parsed = json::parse(text);
  if (!parsed) {
    return std::nullopt;
  }
  try {
    return fromJson(*parsed, droppedWebSessions);
  } catch (const json::DecodeError &) {
    // Both kinds mean the content does not fit: DecodeError from the checks here, Json::exception
    // from the JSON library itself. Other exceptions, such as running out of memory, pass through
    // to the caller.
    return std::nullopt;
  } catch (const json::Json::exception &) {
    return std::nullopt;
  }
}

// Computed anew on each call from the current fields, so a change to shouldBlock or to a list
// shows at once and nothing has to be refreshed.
std::vector<std::string> BlockingState::effectiveHardDomains() const {
  return SituationLane::effectiveHard(shouldBlock, blockedDomains, autoTrackDomains,
                                      situationBlockedDomains, meteredLaneFrozen,
                                      situationMeteredDomains);
}

// Must pass the same fields as effectiveHardDomains(), or the two could disagree on whether
// anything is blocked.
bool BlockingState::hasEffectiveHardDomains() const {
  return SituationLane::anyEffectiveHard(shouldBlock, blockedDomains, autoTrackDomains,
                                         situationBlockedDomains, meteredLaneFrozen,
                                         situationMeteredDomains);
}

// The app counterpart of effectiveHardDomains(): same flags, app lists. The engine's tick hands
// the result to its blacklist kill scan and starts none when it is empty.
std::vector<std::string> BlockingState::effectiveHardApps() const {
  return SituationLane::effectiveHard(shouldBlock, blockedApps, autoTrackApps, situationBlockedApps,
                                      meteredLaneFrozen, situationMeteredApps);
}

// Takes neither shouldBlock nor the plain app lists, so the result stays the same whether general
// blocking is on or off.
std::set<std::string> BlockingState::situationHardApps() const {
  return SituationLane::situationHard(situationBlockedApps, meteredLaneFrozen,
                                      situationMeteredApps);
}

} // namespace qm
