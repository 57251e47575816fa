/*
 * Builds the JSON that reports lock-in observations to the backend. observationsBody wraps the
 * batch, item turns one observation into an object, and ageMs replaces its clock readings by ages.
 * The functions keep no state and read no clock: the caller passes nowNs, which must come from the
 * same clock as the observations.
 */
#include "lock-in/LockInWire.h"

namespace qm::LockInWire {
namespace {

// A reading later than now (another boot, say) gives 0, never a wrapped age.
std::int64_t ageMs(std::uint64_t nowNs, std::uint64_t thenNs) {
  if (nowNs <= thenNs) {
    return 0;
  }
  // Whole milliseconds, rounded down: 1'999'999 ns gives 1.
  return static_cast<std::int64_t>((nowNs - thenNs) / 1'000'000);
}

} // namespace

json::Json item(const LockInObservation &observation, std::uint64_t nowNs, bool includeBoot) {
  const bool isOn = observation.kind == LockInKind::on;
  json::Json object = json::Json::object();
  object["control"] = std::string(rawValue(observation.control));
  object["kind"] = std::string(rawValue(observation.kind));
  object["age_ms"] = ageMs(nowNs, observation.atNs);
  if (!isOn) {
    object["episode_id"] = observation.episodeId;
  }
  if (observation.reason) {
    object["reason"] = *observation.reason;
  }
  // Only an off_open item tells when its episode began; a startNs on another kind is ignored.
  if (observation.kind == LockInKind::offOpen && observation.startNs) {
    object["start_age_ms"] = ageMs(nowNs, *observation.startNs);
  }
  if (includeBoot) {
    object["boot_session_uuid"] = observation.bootSessionUUID;
  }
  // Tests presence, not value: a measured 0 is still sent.
  if (!isOn && observation.awakeMs) {
    object["awake_ms"] = *observation.awakeMs;
  }
  return object;
}

json::Json observationsBody(const std::string &deviceId,
                            const std::vector<LockInObservation> &batch, std::uint64_t nowNs) {
  json::Json items = json::Json::array();
  // One nowNs serves the whole batch, so the ages keep the distances between observations, and the
  // items keep the batch's order.
  for (const LockInObservation &observation : batch) {
    items.push_back(item(observation, nowNs, true));
  }
  json::Json body = json::Json::object();
  body["device_id"] = deviceId;
  body["observations"] = std::move(items);
  body["reporter"] = "macos_app";
  return body;
}

} // namespace qm::LockInWire
