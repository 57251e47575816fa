/*
 * Queues an observation that a control was on, stamped with the earliest on reading known for the
 * current boot. recordOn fills the earliest map and enqueueFirstOn reads it, so a reading of the
 * same boot must be recorded before anything can be queued. The sent map is written only once the
 * queue has taken the observation, and it stops a repeat for the same boot and token. Both maps go
 * through the JSON form together.
 */
#include "app/lock-in/LockInFirstOnLatch.h"

#include "lock-in/LockInAccount.h"

namespace qm {

void LockInFirstOnLatch::recordOn(LockInControl control, const std::string &bootSessionUUID,
                                  std::uint64_t nowNs) {
  const std::string key(rawValue(control));
  const auto it = earliest.find(key);
  // With 50 stored, a reading at 70 of the same boot returns here, while one at 40 replaces the
  // entry. Times of different boots are not comparable, so another boot's entry is replaced
  // whatever its time.
  if (it != earliest.end() && it->second.bootSessionUUID == bootSessionUUID &&
      it->second.atNs <= nowNs) {
    return;
  }
  earliest.insert_or_assign(key, Seen{bootSessionUUID, nowNs});
}

LockInFirstOnLatch::Outcome LockInFirstOnLatch::enqueueFirstOn(
    LockInControl control, const std::optional<LockInCredential> &credential,
    const std::optional<std::string> &bootSessionUUID, LockInQueue &queue) {
  const std::string key(rawValue(control));
  const auto seen = earliest.find(key);
  // An entry of another boot is no use here, since its time would be sent under the wrong boot
  // session.
  if (!bootSessionUUID || seen == earliest.end() ||
      seen->second.bootSessionUUID != *bootSessionUUID) {
    // An empty outcome means there was nothing to queue; a failed write is told apart by its flag.
    return {};
  }
  if (!credential || credential->deviceId.empty()) {
    return {};
  }
  // The mark holds this fingerprint and not the token, so the token itself does not reach the JSON
  // form.
  const std::string fingerprint = LockInAccount::fingerprint(credential->token);
  if (const auto mark = sent.find(key); mark != sent.end() &&
                                        mark->second.bootSessionUUID == *bootSessionUUID &&
                                        mark->second.tokenFingerprint == fingerprint) {
    return {};
  }
  LockInObservation observation;
  observation.episodeId = LockInObservation::randomEpisodeId();
  observation.control = control;
  observation.kind = LockInKind::on;
  observation.bootSessionUUID = *bootSessionUUID;
  observation.atNs = seen->second.atNs;
  observation.deviceId = credential->deviceId;
  observation.account = LockInAccount{fingerprint, credential->userId};
  // Must come before the mark is set: marking first would suppress the retry after a failed write.
  // Each attempt builds a new observation with its own episode id.
  if (queue.enqueue(observation, /*keepOnFailure=*/false) ==
      LockInQueue::EnqueueResult::writeFailed) {
    return {std::nullopt, true};
  }
  sent.insert_or_assign(key, Mark{*bootSessionUUID, fingerprint});
  return {std::move(observation), false};
}

json::Json LockInFirstOnLatch::toJson() const {
  json::Json marks = json::Json::object();
  for (const auto &[key, mark] : sent) {
    marks[key] = {{"bootSessionUUID", mark.bootSessionUUID},
                  {"tokenFingerprint", mark.tokenFingerprint}};
  }
  json::Json seen = json::Json::object();
  for (const auto &[key, entry] : earliest) {
    seen[key] = {{"bootSessionUUID", entry.bootSessionUUID}, {"atNs", entry.atNs}};
  }
  return {{"sent", std::move(marks)}, {"earliest", std::move(seen)}};
}

// One malformed entry in either map discards the whole latch, so a caller gets a complete latch or
// nullopt.
std::optional<LockInFirstOnLatch> LockInFirstOnLatch::fromJson(const json::Json &value) {
  try {
    const json::Json &object = json::requireObject(value, "first-on latch");
    LockInFirstOnLatch latch;
    for (const auto &[key, element] :
         json::requireObject(json::requireMember(object, "sent"), "sent").items()) {
      const json::Json &mark = json::requireObject(element, "mark");
      latch.sent.emplace(key, Mark{json::requireString(mark, "bootSessionUUID"),
                                   json::requireString(mark, "tokenFingerprint")});
    }
    for (const auto &[key, element] :
         json::requireObject(json::requireMember(object, "earliest"), "earliest").items()) {
      const json::Json &seen = json::requireObject(element, "seen");
      latch.earliest.emplace(key, Seen{json::requireString(seen, "bootSessionUUID"),
                                       json::requireUInt64(seen, "atNs")});
    }
    return latch;
  } catch (const json::DecodeError &) {
    return std::nullopt;
  } catch (const json::Json::exception &) {
    return std::nullopt;
  }
}

} // namespace qm
