#pragma once

#include "app/lock-in/LockInReading.h"
#include "base/json/Json.h"
#include "lock-in/LockInAccount.h"
#include "lock-in/LockInObservation.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace qm {

// Turns the app's periodic readings of a control into off episodes: one opens
// at the first off reading, stays open while readings are off and closes at
// the next on reading. While open it measures how long the machine was awake
// and, once that passes the grace point, sends the opening once more so the
// backend learns the grace period ran out. A plain value: its owner calls it
// from one serial context and persists it.
struct LockInEpisodeTracker {
  struct Open {
    std::string episodeId;
    std::string reason;
    std::string bootSessionUUID;
    std::string deviceId;
    LockInAccount account;
    std::uint64_t openedNs = 0;
    std::uint64_t lastOffSeenNs = 0;
    std::optional<std::uint64_t> awakeNs;
    // The last awake sample: all three present, or all absent.
    std::optional<std::uint64_t> awakeSampleUptimeNs;
    std::optional<std::uint64_t> awakeSampleProcessStartNs;
    std::optional<std::uint64_t> awakeSampleObservedAtNs;
    std::optional<bool> graceResent;

    bool operator==(const Open &) const = default;

    // Adds the awake time since the previous sample and takes this one.
    // Steps of a second or less wait until they add up to more; gaps over
    // 13 s, another process or an uptime that went back only restart
    // sampling.
    void accrueAwake(const std::optional<LockInReading::AwakeSample> &sample,
                     std::uint64_t processStartNs, std::uint64_t nowNs);
    void clearSample();
    bool hasSample() const;
    // Whole milliseconds, capped at 30 days.
    std::int64_t awakeMs() const;

    json::Json toJson() const;
    static std::optional<Open> fromJson(const json::Json &value);
  };

  // Awake time past which the opening is sent once more.
  static constexpr std::uint64_t graceNs = 60'001'000'000;
  // A sample observed longer ago than this, or a step longer, is not used.
  static constexpr std::uint64_t maxSampleAgeNs = 13'000'000'000;
  static constexpr std::uint64_t minStepNs = 1'000'000'001;
  static constexpr std::int64_t maxAwakeMs = 2'592'000'000;

  // At most one open episode per control, keyed by its raw value.
  std::map<std::string, Open> open;

  bool operator==(const LockInEpisodeTracker &) const = default;

  // Takes one reading; returns the observation to queue, if any. Every
  // observation has no start time and an awake time.
  std::optional<LockInObservation> ingest(const LockInReading &reading);

  // {"open": {control: episode}}; absent optionals left out.
  json::Json toJson() const;
  static std::optional<LockInEpisodeTracker> fromJson(const json::Json &value);
};

} // namespace qm
