#pragma once

#include "base/json/Json.h"
#include "lock-in/LockInAccount.h"
#include "lock-in/LockInControl.h"
#include "lock-in/LockInKind.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// One lock-in observation: an off period opened or closed, or a control seen
// on. Clock readings are continuous-clock nanoseconds since boot and mean
// something only together with `bootSessionUUID`.
struct LockInObservation {
  std::string episodeId;
  LockInControl control = LockInControl::blockingService;
  LockInKind kind = LockInKind::offOpen;
  std::optional<std::string> reason;
  std::string bootSessionUUID;
  std::uint64_t atNs = 0;
  std::optional<std::uint64_t> startNs;
  std::string deviceId;
  LockInAccount account;
  std::optional<std::int64_t> awakeMs;

  // A queue holds at most one observation per key, so one episode can have
  // one open and one close waiting at the same time.
  struct Key {
    std::string episodeId;
    LockInKind kind = LockInKind::offOpen;

    bool operator==(const Key &) const = default;
  };

  bool operator==(const LockInObservation &) const = default;

  Key key() const { return Key{episodeId, kind}; }

  // A fresh random identifier: a version-4 UUID, lower-case.
  static std::string randomEpisodeId();
  // A name-based identifier in UUID text form: the same seed always gives the
  // same text. SHA-256 of the seed, first 16 bytes, version nibble 5 and the
  // RFC 4122 variant bits; no namespace is hashed in.
  static std::string episodeIdFromSeed(std::string_view seed);

  // The keys are the field names; absent optional fields are left out.
  json::Json toJson() const;
  // nullopt on a missing required key, a wrong type or an unknown raw value.
  static std::optional<LockInObservation> fromJson(const json::Json &value);
};

} // namespace qm

template <> struct std::hash<qm::LockInObservation::Key> {
  std::size_t operator()(const qm::LockInObservation::Key &key) const noexcept {
    const std::size_t h = std::hash<std::string>{}(key.episodeId);
    return h ^ (static_cast<std::size_t>(key.kind) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};
