#pragma once

#include "base/json/Json.h"
#include "base/log/LogLine.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// The facts of a verdict that passed every check.
struct V2Authenticated {
  std::string backend; // "up" or "down"
  std::int64_t sequence = 0;
  std::int64_t signedNow = 0;
  std::int64_t freshUntil = 0;

  bool operator==(const V2Authenticated &) const = default;
};

// A verdict's verification: either every check passed ("ok", with the facts)
// or the first check that failed, with no facts at all.
struct V2QuarantineOutcome {
  bool valid = false;
  std::string reason;
  std::optional<V2Authenticated> authenticated;

  bool operator==(const V2QuarantineOutcome &) const = default;
};

// Checks a beacon's signed version-2 verdict against the request it answers
// and the beacon's trusted keys. Nothing of a rejected verdict leaves it.
struct BeaconVerifier {
  // Raw 32-byte Ed25519 public keys, tried in order.
  std::vector<std::string> trustedKeys;

  // The usable keys of a list of standard-base64 key strings, in list order.
  // A string that does not decode, is not 32 bytes or encodes a small-order
  // point is skipped: a small-order key lets anyone forge signatures that a
  // plain RFC 8032 check accepts.
  static BeaconVerifier fromBase64Keys(const std::vector<std::string> &publicKeysBase64);
  // Whether 32 raw bytes encode one of the small-order points (either sign).
  static bool isSmallOrderKey(std::string_view raw);

  // A JSON number that is no boolean, finite, whole and between 0 and
  // 2^53 - 1; nullopt otherwise (and for a missing member).
  static std::optional<std::int64_t> decodeSchemaInt(const json::Json *value);

  // Runs the checks in their fixed order and writes one "verdict" line to
  // `log`. Safe from any thread.
  V2QuarantineOutcome quarantineV2(std::string_view body, const std::string &expectedNonce,
                                   const std::optional<std::string> &expectedBeacon,
                                   const std::set<std::int64_t> &supportedPolicyVersions,
                                   std::int64_t k, std::int64_t cadence,
                                   std::optional<std::int64_t> highWater,
                                   const log::Sink &log = log::stderrSink()) const;
};

} // namespace qm
