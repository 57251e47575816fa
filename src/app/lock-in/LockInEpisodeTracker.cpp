/*
 * Turns successive readings into opening and closing observations, with at most one open episode
 * for each control. ingest() decides in a fixed order: unusable reading, changed boot, control no
 * longer off, changed account, continued off, new off. Awake time gathers in the episode through
 * accrueAwake(), and once it reaches graceNs the opening is returned a second time. The JSON
 * methods let open episodes outlive the process, so stored times may come from an earlier launch
 * or boot.
 */
#include "app/lock-in/LockInEpisodeTracker.h"

#include <algorithm>
#include <utility>

namespace qm {
namespace {

// The future check must come before the subtraction, because the unsigned difference would wrap
// for a sample later than nowNs.
bool isValidSample(const std::optional<LockInReading::AwakeSample> &sample, std::uint64_t nowNs) {
  return sample && sample->observedAtNs && *sample->observedAtNs <= nowNs &&
         nowNs - *sample->observedAtNs <= LockInEpisodeTracker::maxSampleAgeNs;
}

// Sets the three fields together, as hasSample() accepts only a full set. Callers check the sample
// with isValidSample() first.
void takeSample(LockInEpisodeTracker::Open &episode, const LockInReading::AwakeSample &sample,
                std::uint64_t processStartNs) {
  episode.awakeSampleUptimeNs = sample.uptimeNs;
  episode.awakeSampleProcessStartNs = processStartNs;
  episode.awakeSampleObservedAtNs = sample.observedAtNs;
}

// The off was last seen by an earlier app process: it ended no later than
// that. Otherwise it lasted until this reading.
std::uint64_t closeTime(const LockInEpisodeTracker::Open &episode, const LockInReading &reading) {
  // Last seen off at 100 with a process start of 500, a reading at 900 closes at 100; last seen at
  // 600, it closes at 900.
  const std::uint64_t at =
      episode.lastOffSeenNs < reading.processStartNs ? episode.lastOffSeenNs : reading.nowNs;
  // Keeps a close from coming before its own opening.
  return std::max(at, episode.openedNs);
}

// Device and account come from the episode, not from the current reading, so a close after an
// account switch still belongs to the account that opened it.
LockInObservation observationOf(const LockInEpisodeTracker::Open &episode, LockInControl control,
                                LockInKind kind, std::string bootSessionUUID, std::uint64_t atNs) {
  LockInObservation observation;
  observation.episodeId = episode.episodeId;
  observation.control = control;
  observation.kind = kind;
  observation.reason = episode.reason;
  observation.bootSessionUUID = std::move(bootSessionUUID);
  observation.atNs = atNs;
  observation.deviceId = episode.deviceId;
  observation.account = episode.account;
  observation.awakeMs = episode.awakeMs();
  return observation;
}

} // namespace

void LockInEpisodeTracker::Open::clearSample() {
  awakeSampleUptimeNs.reset();
  awakeSampleProcessStartNs.reset();
  awakeSampleObservedAtNs.reset();
}

bool LockInEpisodeTracker::Open::hasSample() const {
  return awakeSampleUptimeNs && awakeSampleProcessStartNs && awakeSampleObservedAtNs;
}

std::int64_t LockInEpisodeTracker::Open::awakeMs() const {
  if (!awakeNs) {
    return 0;
  }
  // Rounds down to whole milliseconds, so 1,999,999 ns gives 1, and caps the value before the cast
  // to a signed type.
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(*awakeNs / 1'000'000, static_cast<std::uint64_t>(maxAwakeMs)));
}

// Adds the time between the stored sample and this one. Both must come from the same process;
// after a relaunch the first sample only sets a new starting point.
void LockInEpisodeTracker::Open::accrueAwake(
    const std::optional<LockInReading::AwakeSample> &sample, std::uint64_t processStartNs,
    std::uint64_t nowNs) {
  if (!isValidSample(sample, nowNs)) {
    // Breaks the chain, so the stretch up to the next valid sample is not counted as awake.
    clearSample();
    return;
  }
  const std::uint64_t observedAt = *sample->observedAtNs;
  if (hasSample() && *awakeSampleProcessStartNs == processStartNs) {
    // A repeated or older sample must not replace the stored one, or the same time would be
    // counted twice.
    if (observedAt <= *awakeSampleObservedAtNs) {
      return;
    }
    const std::uint64_t step = observedAt - *awakeSampleObservedAtNs;
    // The stored sample stays, so a short step is not lost: a later reading measures from the same
    // starting point.
    if (step < minStepNs) {
      return;
    }
    // The uptime clock stops in sleep, so the smaller step is the time awake.
    if (sample->uptimeNs >= *awakeSampleUptimeNs) {
      const std::uint64_t uptimeStep = sample->uptimeNs - *awakeSampleUptimeNs;
      // A gap above the limit adds nothing, not even a capped part, but the sample is still
      // renewed below.
      if (uptimeStep <= maxSampleAgeNs && step <= maxSampleAgeNs) {
        // Within the limit, a step of 60 s during which uptime grew by 40 s adds 40 s.
        awakeNs = awakeNs.value_or(0) + std::min(step, uptimeStep);
      }
    }
  }
  takeSample(*this, *sample, processStartNs);
}

std::optional<LockInObservation> LockInEpisodeTracker::ingest(const LockInReading &reading) {
  const std::string key(rawValue(reading.control));
  const auto found = open.find(key);
  Open *episode = found == open.end() ? nullptr : &found->second;

  // An unknown state does not show that the off has ended, so the episode stays open and only its
  // sample is dropped.
  if (!reading.bootSessionUUID || reading.state == LockInReadingState::unknown) {
    if (episode) {
      episode->clearSample();
    }
    return std::nullopt;
  }
  const std::string &boot = *reading.bootSessionUUID;
  const bool off = reading.state == LockInReadingState::off;

  if (episode && episode->bootSessionUUID != boot) {
    // The machine restarted: the old boot's times mean nothing in this one.
    if (!off) {
      // The close carries the new boot's ID because its time, nowNs, is read on that boot's clock.
      LockInObservation close =
          observationOf(*episode, reading.control, LockInKind::offClose, boot, reading.nowNs);
      open.erase(found);
      return close;
    }
    // Still off after the restart: the episode keeps its ID and its awake total, but its times
    // start again on the new boot's clock.
    episode->bootSessionUUID = boot;
    episode->openedNs = reading.nowNs;
    episode->lastOffSeenNs = reading.nowNs;
    // Lets the opening be returned again with the new boot's times. If the awake total is already
    // past graceNs, the next ordinary off reading does so.
    episode->graceResent.reset();
    episode->clearSample();
    if (!reading.suppressed && isValidSample(reading.awakeSample, reading.nowNs)) {
      takeSample(*episode, *reading.awakeSample, reading.processStartNs);
    }
    return std::nullopt;
  }

  if (!off) {
    if (!episode) {
      return std::nullopt;
    }
    // Built before the erase, which destroys what episode points to.
    LockInObservation close = observationOf(*episode, reading.control, LockInKind::offClose,
                                            episode->bootSessionUUID, closeTime(*episode, reading));
    open.erase(found);
    return close;
  }

  if (episode) {
    // A reading without a credential leaves the episode open. A different token closes it, and the
    // new account's episode can start only with a later reading, as one call returns at most one
    // observation.
    if (reading.credential && LockInAccount::fingerprint(reading.credential->token) !=
                                  episode->account.tokenFingerprint) {
      LockInObservation close =
          observationOf(*episode, reading.control, LockInKind::offClose, episode->bootSessionUUID,
                        closeTime(*episode, reading));
      open.erase(found);
      return close;
    }
    // Must follow the account check, since closeTime() needs the earlier value to tell whether
    // this process saw the off.
    episode->lastOffSeenNs = reading.nowNs;
    if (reading.suppressed) {
      // Without this, the next sample would measure across the suppressed stretch and count it as
      // awake.
      episode->clearSample();
      return std::nullopt;
    }
    episode->accrueAwake(reading.awakeSample, reading.processStartNs, reading.nowNs);
    // Repeats the opening once per boot, with the same episode ID and opening time but the awake
    // total reached by now.
    if (!episode->graceResent.value_or(false) && episode->awakeNs && *episode->awakeNs >= graceNs) {
      episode->graceResent = true;
      return observationOf(*episode, reading.control, LockInKind::offOpen, episode->bootSessionUUID,
                           episode->openedNs);
    }
    return std::nullopt;
  }

  // Nothing is remembered here; if the off persists, a later reading that qualifies opens the
  // episode at its own time.
  if (reading.suppressed || !reading.credential || reading.credential->deviceId.empty()) {
    return std::nullopt;
  }
  Open fresh;
  fresh.episodeId = LockInObservation::randomEpisodeId();
  fresh.reason = reading.reason;
  fresh.bootSessionUUID = boot;
  fresh.deviceId = reading.credential->deviceId;
  fresh.account = LockInAccount{LockInAccount::fingerprint(reading.credential->token),
                                reading.credential->userId};
  fresh.openedNs = reading.nowNs;
  fresh.lastOffSeenNs = reading.nowNs;
  fresh.awakeNs = 0;
  // Only a starting point: the opening itself reports no awake time.
  if (isValidSample(reading.awakeSample, reading.nowNs)) {
    takeSample(fresh, *reading.awakeSample, reading.processStartNs);
  }
  // Built before fresh is moved into the map.
  LockInObservation opening =
      observationOf(fresh, reading.control, LockInKind::offOpen, boot, reading.nowNs);
  open.insert_or_assign(key, std::move(fresh));
  return opening;
}

json::Json LockInEpisodeTracker::Open::toJson() const {
  json::Json object = json::Json::object();
  object["episodeId"] = episodeId;
  object["reason"] = reason;
  object["bootSessionUUID"] = bootSessionUUID;
  object["deviceId"] = deviceId;
  object["account"] = account.toJson();
  object["openedNs"] = openedNs;
  object["lastOffSeenNs"] = lastOffSeenNs;
  const std::pair<const char *, const std::optional<std::uint64_t> *> optionals[] = {
      {"awakeNs", &awakeNs},
      {"awakeSampleUptimeNs", &awakeSampleUptimeNs},
      {"awakeSampleProcessStartNs", &awakeSampleProcessStartNs},
      {"awakeSampleObservedAtNs", &awakeSampleObservedAtNs},
  };
  // An absent value gets no key, which keeps an unknown awakeNs apart from 0.
  for (const auto &[key, value] : optionals) {
    if (*value) {
      object[key] = **value;
    }
  }
  if (graceResent) {
    object["graceResent"] = *graceResent;
  }
  return object;
}

std::optional<LockInEpisodeTracker::Open>
LockInEpisodeTracker::Open::fromJson(const json::Json &value) {
  try {
    const json::Json &object = json::requireObject(value, "open episode");
    Open episode;
    episode.episodeId = json::requireString(object, "episodeId");
    episode.reason = json::requireString(object, "reason");
    episode.bootSessionUUID = json::requireString(object, "bootSessionUUID");
    episode.deviceId = json::requireString(object, "deviceId");
    const auto account = LockInAccount::fromJson(json::requireMember(object, "account"));
    if (!account) {
      return std::nullopt;
    }
    episode.account = *account;
    episode.openedNs = json::requireUInt64(object, "openedNs");
    episode.lastOffSeenNs = json::requireUInt64(object, "lastOffSeenNs");
    episode.awakeNs = json::optionalUInt64(object, "awakeNs");
    episode.awakeSampleUptimeNs = json::optionalUInt64(object, "awakeSampleUptimeNs");
    episode.awakeSampleProcessStartNs = json::optionalUInt64(object, "awakeSampleProcessStartNs");
    episode.awakeSampleObservedAtNs = json::optionalUInt64(object, "awakeSampleObservedAtNs");
    episode.graceResent = json::optionalBool(object, "graceResent");
    // A half sample cannot be used; it would only restart sampling anyway.
    if (!episode.hasSample()) {
      episode.clearSample();
    }
    return episode;
  } catch (const json::DecodeError &) {
    return std::nullopt;
  } catch (const json::Json::exception &) {
    return std::nullopt;
  }
}

json::Json LockInEpisodeTracker::toJson() const {
  json::Json episodes = json::Json::object();
  for (const auto &[key, episode] : open) {
    episodes[key] = episode.toJson();
  }
  json::Json object = json::Json::object();
  object["open"] = std::move(episodes);
  return object;
}

std::optional<LockInEpisodeTracker> LockInEpisodeTracker::fromJson(const json::Json &value) {
  // The key is checked before it is indexed, since a const value cannot create a missing one.
  if (!value.is_object() || !value.contains("open") || !value["open"].is_object()) {
    return std::nullopt;
  }
  LockInEpisodeTracker tracker;
  for (const auto &[key, element] : value["open"].items()) {
    auto episode = Open::fromJson(element);
    // One unreadable episode rejects the whole tracker, so the caller never gets a partial set.
    if (!episode) {
      return std::nullopt;
    }
    tracker.open.emplace(key, std::move(*episode));
  }
  return tracker;
}

} // namespace qm
