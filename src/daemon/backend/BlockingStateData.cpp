/*
 * Converts the backend's blocking-state frame between JSON and BlockingStateData. decode() parses
 * the bytes and passes the result to fromJson(), where the json helpers throw DecodeError on a
 * broken rule and one catch turns it into a DecodeFailure. A frame is therefore accepted whole or
 * not at all, and callers never see a half-filled one. toJson() writes the same keys back and
 * leaves out optionals that are not set. The two directions share no table of keys, so a new field
 * has to be added to both by hand.
 */
#include "daemon/backend/BlockingStateData.h"

#include "base/json/PutIfPresent.h"

#include <utility>

namespace qm {

namespace {

using json::Json;

// Reads a list of whole numbers that may be missing. A missing list gives nullopt and [] gives an
// empty vector, so callers can tell "not sent" from "sent, but empty". A value of another type
// throws DecodeError, which fromJson() catches.
std::optional<std::vector<std::int64_t>> optionalInt64List(const Json &frame,
                                                           std::string_view key) {
  const Json *member = json::optionalMember(frame, key);
  if (member == nullptr) {
    return std::nullopt;
  }
  if (!member->is_array()) {
    throw json::DecodeError("\"" + std::string(key) + "\": expected an array");
  }
  std::vector<std::int64_t> items;
  for (const auto &element : *member) {
    // One unsuitable element rejects the list, and with it the frame: [1, "2"] throws instead of
    // yielding just 1.
    auto value = json::asInt64(element);
    if (!value) {
      throw json::DecodeError("\"" + std::string(key) + "\": expected an array of whole numbers");
    }
    items.push_back(*value);
  }
  return items;
}

} // namespace

// Throws DecodeError if the element is not an object, so it has to run inside the try block of
// BlockingStateData::fromJson(). The id is treated more gently: with a missing id, or one that is
// neither text nor a whole number, the session is kept and its id stays unset.
BlockingStateData::ActiveSession BlockingStateData::ActiveSession::fromJson(const Json &object) {
  json::requireObject(object, "active_sessions element");
  ActiveSession session;
  // The backend has sent ids both as text and as numbers.
  if (auto it = object.find("id"); it != object.end()) {
    if (it->is_string()) {
      session.id = it->get<std::string>();
    } else if (it->is_number() && json::isIntegral(*it)) {
      // Signed is tried first, then unsigned for values above the signed range: 42 becomes "42",
      // and 9223372036854775808, one more than an int64 can hold, still keeps its exact digits
      // through the second branch.
      if (auto number = json::asInt64(*it)) {
        session.id = std::to_string(*number);
      } else if (auto unsignedNumber = json::asUInt64(*it)) {
        session.id = std::to_string(*unsignedNumber);
      }
    }
  }
  session.deviceId = json::optionalString(object, "device_id");
  session.autoTrackUntilEpoch = json::optionalDouble(object, "auto_track_until_epoch");
  session.isWeb = json::optionalBool(object, "is_web");
  session.trackedRef = json::optionalString(object, "tracked_ref");
  session.reblockRequested = json::lenientBool(object, "reblock_requested");
  session.daemonOwned = json::lenientBool(object, "daemon_owned");
  return session;
}

// An id that arrived as a number leaves as text, 42 as "42", which fromJson() accepts as well.
// Fields that are not set get no key at all, rather than a null.
Json BlockingStateData::ActiveSession::toJson() const {
  Json object = Json::object();
  json::putIfPresent(object, "id", id);
  json::putIfPresent(object, "device_id", deviceId);
  json::putIfPresent(object, "auto_track_until_epoch", autoTrackUntilEpoch);
  json::putIfPresent(object, "is_web", isWeb);
  json::putIfPresent(object, "tracked_ref", trackedRef);
  json::putIfPresent(object, "reblock_requested", reblockRequested);
  json::putIfPresent(object, "daemon_owned", daemonOwned);
  return object;
}

// Builds the whole frame in a local object and returns it only after every field was read. The
// first DecodeError abandons it, so an engine that gets a DecodeFailure has no partial data to
// apply by mistake.
std::variant<BlockingStateData, DecodeFailure> BlockingStateData::fromJson(const Json &frame) {
  try {
    json::requireObject(frame, "blocking-state frame");
    BlockingStateData data;
    // The require helpers mark what a frame cannot do without. A missing should_block must fail
    // the frame, because a default would silently switch blocking on or off.
    data.shouldBlock = json::requireBool(frame, "should_block");
    data.energy = json::requireDouble(frame, "energy");
    data.webBlockingEnabled = json::requireBool(frame, "web_blocking_enabled");
    // Missing means enabled, so a frame without this key gives true; only an explicit false turns
    // it off.
    data.coinsEnabled = json::optionalBool(frame, "coins_enabled").value_or(true);
    // Never fails the frame: anything but a whole number counts as no cooldown.
    data.cooldownSeconds = json::lenientInt64(frame, "cooldown_seconds").value_or(0);
    // These four lists are required even when there is nothing to list. A frame without
    // blocked_domains is rejected rather than read as "block no site", which only an explicit []
    // says.
    data.blockedDomains = json::requireStringList(frame, "blocked_domains");
    data.blockedApps = json::requireStringList(frame, "blocked_apps");
    data.autoTrackDomains = json::requireStringList(frame, "auto_track_domains");
    data.autoTrackApps = json::requireStringList(frame, "auto_track_apps");
    data.energyRate = json::optionalDouble(frame, "energy_rate");
    data.energyBase = json::optionalDouble(frame, "energy_base");
    data.energyBaseTime = json::optionalString(frame, "energy_base_time");
    data.energyTaskTimerDeadlineAt = json::optionalString(frame, "energy_task_timer_deadline_at");
    data.energyTaskTimerRatePerSec = json::optionalDouble(frame, "energy_task_timer_rate_per_sec");
    data.penaltyStartsAt = json::optionalString(frame, "penalty_starts_at");
    data.penaltyRateValue = json::optionalDouble(frame, "penalty_rate");
    data.calendarBlocking = json::optionalBool(frame, "calendar_blocking");
    data.nextCalendarBlockAt = json::optionalString(frame, "next_calendar_block_at");
    data.calendarBlockEndsAt = json::optionalString(frame, "calendar_block_ends_at");
    // The display fields sit at the top level of the same frame, not in a nested object, so the
    // whole frame is passed on. toJson() relies on the same flat layout.
    data.display = DisplayState::fromJson(frame);
    data.webMeteringOwner = json::optionalString(frame, "web_metering_owner");
    data.meteredShouldServe = json::optionalStringList(frame, "metered_should_serve");
    data.notifyMacosLowLp = json::optionalBool(frame, "notify_macos_low_lp");
    data.notifyMacosNoLp = json::optionalBool(frame, "notify_macos_no_lp");
    data.notifyMacosHighLp = json::optionalBool(frame, "notify_macos_high_lp");
    data.notifyMacosAutoTrackStart = json::optionalBool(frame, "notify_macos_auto_track_start");
    data.notifyMacosAutoTrackStop = json::optionalBool(frame, "notify_macos_auto_track_stop");
    data.notifyMacosAppBlocked = json::optionalBool(frame, "notify_macos_app_blocked");
    data.lowLpThreshold = json::optionalDouble(frame, "low_lp_threshold");
    data.highLpThreshold = json::optionalDouble(frame, "high_lp_threshold");
    data.userId = json::optionalInt64(frame, "user_id");
    // A missing list leaves activeSessions unset, which differs from [] for "no sessions". If the
    // key holds something else, or one element is not an object, the whole frame is refused.
    if (const Json *sessions = json::optionalMember(frame, "active_sessions")) {
      if (!sessions->is_array()) {
        throw json::DecodeError("\"active_sessions\": expected an array");
      }
      std::vector<ActiveSession> list;
      for (const auto &element : *sessions) {
        list.push_back(ActiveSession::fromJson(element));
      }
      data.activeSessions = std::move(list);
    }
    // The engine passes this number on together with activeSessions when it takes in web leases,
    // even from a poll whose other contents it discards as superseded.
    data.stateGen = json::optionalInt64(frame, "state_gen");
    data.enforcementGen = json::optionalInt64(frame, "enforcement_gen");
    // The lists from here on are optional: a frame that lacks them still decodes, and the fields
    // stay unset instead of becoming empty lists.
    data.situationBlockedDomains = json::optionalStringList(frame, "situation_blocked_domains");
    data.situationBlockedApps = json::optionalStringList(frame, "situation_blocked_apps");
    data.situationMeteredDomains = json::optionalStringList(frame, "situation_metered_domains");
    data.situationMeteredApps = json::optionalStringList(frame, "situation_metered_apps");
    data.meteredLaneFrozen = json::optionalBool(frame, "metered_lane_frozen");
    data.situationActiveListIds = optionalInt64List(frame, "situation_active_list_ids");
    data.deviceBlockedDomains = json::optionalStringList(frame, "device_blocked_domains");
    data.deviceBlockedApps = json::optionalStringList(frame, "device_blocked_apps");
    data.deviceAutoTrackDomains = json::optionalStringList(frame, "device_auto_track_domains");
    data.deviceAutoTrackApps = json::optionalStringList(frame, "device_auto_track_apps");
    return data;
  } catch (const json::DecodeError &error) {
    // Only DecodeError ends here, with its message as the reason. Other exceptions, such as a
    // failed allocation, pass through to the caller.
    return DecodeFailure{error.what()};
  }
}

// Bytes that do not parse and a frame that breaks the field rules both come back as DecodeFailure,
// so the caller has one error path and only the text tells them apart.
std::variant<BlockingStateData, DecodeFailure> BlockingStateData::decode(std::string_view bytes) {
  auto parsed = json::parse(bytes);
  if (!parsed) {
    return DecodeFailure{"the blocking-state frame is not JSON"};
  }
  return fromJson(*parsed);
}

// Starts from the display fields and adds the rest beside them at the top level. The order matters
// if a key ever appears in both: the later assignment replaces the display's value.
Json BlockingStateData::toJson() const {
  Json frame = display.toJson();
  if (!frame.is_object()) {
    // Indexing by key throws on a JSON array, text or number, so anything but an object is
    // replaced before the first assignment.
    frame = Json::object();
  }
  // The plain fields are written without a condition, which gives fromJson() all the keys it
  // requires. Defaults become explicit on the way: a frame that came without coins_enabled leaves
  // with true, and one without a usable cooldown leaves with 0.
  frame["should_block"] = shouldBlock;
  frame["energy"] = energy;
  frame["web_blocking_enabled"] = webBlockingEnabled;
  frame["coins_enabled"] = coinsEnabled;
  frame["cooldown_seconds"] = cooldownSeconds;
  frame["blocked_domains"] = blockedDomains;
  frame["blocked_apps"] = blockedApps;
  frame["auto_track_domains"] = autoTrackDomains;
  frame["auto_track_apps"] = autoTrackApps;
  json::putIfPresent(frame, "energy_rate", energyRate);
  json::putIfPresent(frame, "energy_base", energyBase);
  json::putIfPresent(frame, "energy_base_time", energyBaseTime);
  json::putIfPresent(frame, "energy_task_timer_deadline_at", energyTaskTimerDeadlineAt);
  json::putIfPresent(frame, "energy_task_timer_rate_per_sec", energyTaskTimerRatePerSec);
  json::putIfPresent(frame, "penalty_starts_at", penaltyStartsAt);
  json::putIfPresent(frame, "penalty_rate", penaltyRateValue);
  json::putIfPresent(frame, "calendar_blocking", calendarBlocking);
  json::putIfPresent(frame, "next_calendar_block_at", nextCalendarBlockAt);
  json::putIfPresent(frame, "calendar_block_ends_at", calendarBlockEndsAt);
  json::putIfPresent(frame, "web_metering_owner", webMeteringOwner);
  json::putIfPresent(frame, "metered_should_serve", meteredShouldServe);
  json::putIfPresent(frame, "notify_macos_low_lp", notifyMacosLowLp);
  json::putIfPresent(frame, "notify_macos_no_lp", notifyMacosNoLp);
  json::putIfPresent(frame, "notify_macos_high_lp", notifyMacosHighLp);
  json::putIfPresent(frame, "notify_macos_auto_track_start", notifyMacosAutoTrackStart);
  json::putIfPresent(frame, "notify_macos_auto_track_stop", notifyMacosAutoTrackStop);
  json::putIfPresent(frame, "notify_macos_app_blocked", notifyMacosAppBlocked);
  json::putIfPresent(frame, "low_lp_threshold", lowLpThreshold);
  json::putIfPresent(frame, "high_lp_threshold", highLpThreshold);
  json::putIfPresent(frame, "user_id", userId);
  // Sessions need their own toJson(), hence the loop. The array is written whenever the list is
  // set, even if it is empty, so that "no sessions" does not turn into "not sent" when read back.
  if (activeSessions) {
    Json sessions = Json::array();
    for (const auto &session : *activeSessions) {
      sessions.push_back(session.toJson());
    }
    frame["active_sessions"] = std::move(sessions);
  }
  json::putIfPresent(frame, "state_gen", stateGen);
  json::putIfPresent(frame, "enforcement_gen", enforcementGen);
  json::putIfPresent(frame, "situation_blocked_domains", situationBlockedDomains);
  json::putIfPresent(frame, "situation_blocked_apps", situationBlockedApps);
  json::putIfPresent(frame, "situation_metered_domains", situationMeteredDomains);
  json::putIfPresent(frame, "situation_metered_apps", situationMeteredApps);
  json::putIfPresent(frame, "metered_lane_frozen", meteredLaneFrozen);
  json::putIfPresent(frame, "situation_active_list_ids", situationActiveListIds);
  json::putIfPresent(frame, "device_blocked_domains", deviceBlockedDomains);
  json::putIfPresent(frame, "device_blocked_apps", deviceBlockedApps);
  json::putIfPresent(frame, "device_auto_track_domains", deviceAutoTrackDomains);
  json::putIfPresent(frame, "device_auto_track_apps", deviceAutoTrackApps);
  return frame;
}

} // namespace qm
