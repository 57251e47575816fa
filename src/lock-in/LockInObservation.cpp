/*
 * Builds episode identifiers and converts observations to and from JSON. toJson leaves out unset
 * optional fields, and fromJson reads the same keys back, so a key renamed in one must be renamed
 * in the other. Decoding is all or nothing: a bad value, even in an optional field, gives nullopt
 * rather than a partly filled observation.
 */
#include "lock-in/LockInObservation.h"

#include "base/crypto/Random.h"
#include "base/crypto/Sha256.h"

#include <algorithm>
#include <cctype>

namespace qm {

std::string LockInObservation::randomEpisodeId() {
  std::string id = crypto::uuidV4();
  // tolower is defined only for unsigned char values and EOF, so each character is taken as
  // unsigned char first.
  std::transform(id.begin(), id.end(), id.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return id;
}

std::string LockInObservation::episodeIdFromSeed(std::string_view seed) {
  auto digest = crypto::sha256(seed);
  // Byte 6 keeps its low four bits and byte 8 its low six. For the seed "abc", 0xcf becomes 0x5f
  // and 0x41 becomes 0x81.
  digest[6] = static_cast<std::uint8_t>(0x50 | (digest[6] & 0x0f));
  digest[8] = static_cast<std::uint8_t>(0x80 | (digest[8] & 0x3f));
  const std::string hex =
      crypto::toHex(std::string_view(reinterpret_cast<const char *>(digest.data()), 16));
  // The 32 hex digits are cut 8-4-4-4-12; with four hyphens that makes 36 characters.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

json::Json LockInObservation::toJson() const {
  json::Json object = json::Json::object();
  object["episodeId"] = episodeId;
  object["control"] = std::string(rawValue(control));
  object["kind"] = std::string(rawValue(kind));
  if (reason) {
    object["reason"] = *reason;
  }
  object["bootSessionUUID"] = bootSessionUUID;
  object["atNs"] = atNs;
  if (startNs) {
    object["startNs"] = *startNs;
  }
  object["deviceId"] = deviceId;
  object["account"] = account.toJson();
  if (awakeMs) {
    object["awakeMs"] = *awakeMs;
  }
  return object;
}

std::optional<LockInObservation> LockInObservation::fromJson(const json::Json &value) {
  try {
    const json::Json &object = json::requireObject(value, "observation");
    LockInObservation observation;
    observation.episodeId = json::requireString(object, "episodeId");
    const auto control = lockInControlFromRawValue(json::requireString(object, "control"));
    const auto kind = lockInKindFromRawValue(json::requireString(object, "kind"));
    if (!control || !kind) {
      return std::nullopt;
    }
    observation.control = *control;
    observation.kind = *kind;
    observation.reason = json::optionalString(object, "reason");
    observation.bootSessionUUID = json::requireString(object, "bootSessionUUID");
    observation.atNs = json::requireUInt64(object, "atNs");
    observation.startNs = json::optionalUInt64(object, "startNs");
    observation.deviceId = json::requireString(object, "deviceId");
    const auto account = LockInAccount::fromJson(json::requireMember(object, "account"));
    if (!account) {
      return std::nullopt;
    }
    observation.account = *account;
    observation.awakeMs = json::optionalInt64(object, "awakeMs");
    return observation;
  } catch (const json::DecodeError &) {
    // The require and optional helpers signal bad input by throwing, so it ends here as nullopt.
    return std::nullopt;
  } catch (const json::Json::exception &) {
    return std::nullopt;
  }
}

} // namespace qm
