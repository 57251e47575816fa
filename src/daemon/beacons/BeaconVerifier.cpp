/*
 * Decides whether the body of a version-2 verdict counts, and hands out its facts only if it does.
 * Keys are decoded and screened when the verifier is built; quarantineV2 then runs the body
 * through parsing, field types, value rules and lastly the signature, and logs the outcome. The
 * first failed check names the reason, so their order shows in the log. The verifier keeps no
 * state between verdicts: nonce, policy versions and high-water mark come from the caller.
 */
#include "daemon/beacons/BeaconVerifier.h"

#include "base/crypto/Base64.h"
#include "base/crypto/Ed25519.h"
#include "daemon/beacons/BeaconLog.h"

#include <array>
#include <cmath>
#include <cstring>
#include <limits>

namespace qm {

namespace {

// Doubles hold each whole number up to this limit exactly, so an integer means the same whether
// the JSON parser reads it as an integer or as a float.
constexpr std::int64_t maxSchemaInt = 9'007'199'254'740'991; // 2^53 - 1
constexpr std::int64_t latestNow = 4'102'444'800;            // 2100-01-01

using Encoding = std::array<unsigned char, 32>;

// Encodings are little-endian: first is the lowest byte and last the highest. So filled(0xed,
// 0xff, 0x7f) is p = 2^255 - 19.
Encoding filled(unsigned char first, unsigned char middle, unsigned char last) {
  Encoding bytes;
  bytes.fill(middle);
  bytes.front() = first;
  bytes.back() = last;
  return bytes;
}

// The encodings of the points whose order divides 8, compared without the
// sign bit: y = 0 and y = 1, the two y of the order-8 points, y = p - 1, and
// the non-canonical p and p + 1 (which decode to 0 and 1).
const std::array<Encoding, 7> &smallOrderEncodings() {
  static const std::array<Encoding, 7> encodings = {
      filled(0x00, 0x00, 0x00),
      filled(0x01, 0x00, 0x00),
      Encoding{0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
               0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
               0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
      Encoding{0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b,
               0x76, 0x0d, 0x10, 0x67, 0x0f, 0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39,
               0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
      filled(0xec, 0xff, 0x7f),
      filled(0xed, 0xff, 0x7f),
      filled(0xee, 0xff, 0x7f),
  };
  return encodings;
}

bool isOneOf(std::string_view text, std::initializer_list<std::string_view> allowed) {
  for (auto item : allowed) {
    if (text == item) {
      return true;
    }
  }
  return false;
}

V2QuarantineOutcome rejected(std::string reason) { return {false, std::move(reason), {}}; }

// The checks, in order; the first failure ends them.
V2QuarantineOutcome check(const BeaconVerifier &verifier, std::string_view body,
                          const std::string &expectedNonce,
                          const std::optional<std::string> &expectedBeacon,
                          const std::set<std::int64_t> &supportedPolicyVersions, std::int64_t k,
                          std::int64_t cadence, std::optional<std::int64_t> highWater) {
  const auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) {
    return rejected("bad_json");
  }
  const json::Json &verdict = *parsed;
  // The pointer leads into parsed and is valid only while that lives. A missing key gives null,
  // which the text loop tests for and decodeSchemaInt turns into no value.
  auto member = [&](const char *key) -> const json::Json * {
    auto found = verdict.find(key);
    return found == verdict.end() ? nullptr : &*found;
  };

  // A missing or non-integer version compares unequal to 2 and is refused here as well; 2.0 is
  // accepted.
  if (BeaconVerifier::decodeSchemaInt(member("v")) != 2) {
    return rejected("not_v2");
  }

  // The order of textKeys must match the names bound after the loop; swapping two would compile
  // and mix up the fields.
  std::string text[5];
  const char *textKeys[5] = {"beacon", "nonce", "backend", "override", "sig"};
  for (int i = 0; i < 5; ++i) {
    const json::Json *value = member(textKeys[i]);
    if (value == nullptr || !value->is_string()) {
      return rejected("field_missing");
    }
    text[i] = value->get<std::string>();
  }
  const auto &[beacon, nonce, backend, overrideValue, sig] = text;

  std::int64_t number[6];
  // As with the texts, this order must match the names bound below. The key also becomes part of
  // the reason, as in "int_range:sequence".
  const char *numberKeys[6] = {"now",         "down_since",    "sequence", "last_valid_probe_at",
                               "fresh_until", "policy_version"};
  for (int i = 0; i < 6; ++i) {
    auto value = BeaconVerifier::decodeSchemaInt(member(numberKeys[i]));
    if (!value) {
      return rejected(std::string("int_range:") + numberKeys[i]);
    }
    number[i] = *value;
  }
  const auto &[now, downSince, sequence, lastValidProbeAt, freshUntil, policyVersion] = number;

  // An empty expected nonce refuses everything; otherwise a body with an empty nonce would match a
  // caller that has none.
  if (expectedNonce.empty() || nonce != expectedNonce) {
    return rejected("nonce_mismatch");
  }
  if (now < 1 || now > latestNow) {
    return rejected("now_floor");
  }
  if (!isOneOf(beacon, {"cf", "aws", "azure"})) {
    return rejected("beacon_enum");
  }
  // Without an expected beacon, any of the listed names passes.
  if (expectedBeacon && beacon != *expectedBeacon) {
    return rejected("witness_mismatch");
  }
  if (!isOneOf(backend, {"up", "down"})) {
    return rejected("backend_enum");
  }
  if (!isOneOf(overrideValue, {"", "hold", "down"})) {
    return rejected("override_enum");
  }
  if (!supportedPolicyVersions.contains(policyVersion)) {
    return rejected("policy_unsupported");
  }
  if (downSince > now) {
    return rejected("down_since_after_now");
  }
  if (lastValidProbeAt > now) {
    return rejected("probe_after_now");
  }
  if (freshUntil <= now) {
    return rejected("fresh_until_not_after_now");
  }
  std::int64_t ttlBound = 0;
  // The longest lifetime is k times cadence: with 3 and 100, fresh_until may be at most now + 300,
  // and now + 301 is refused. A product of 0 passes here but then refuses each verdict, since
  // fresh_until must be later than now.
  if (__builtin_mul_overflow(k, cadence, &ttlBound) || ttlBound < 0) {
    return rejected("ttl_bound_invalid");
  }
  // Both are schema integers, so the difference cannot overflow.
  if (freshUntil - now > ttlBound) {
    return rejected("ttl_too_long");
  }
  // A sequence equal to the mark passes, so the same state may be reported again;
  // countsValidNotReplayed draws the line at the same place.
  if (highWater && sequence < *highWater) {
    return rejected("sequence_replay");
  }
  const auto signature = crypto::base64Decode(sig);
  if (!signature) {
    return rejected("bad_sig_b64");
  }

  // The integers are written from their checked values, never copied from
  // the body, so "7.0" and "7" sign the same text.
  std::string signedText = "v2";
  // The order and the bars are part of what is signed, so changing either breaks existing
  // signatures. For example: "v2|cf|n|1000|down|700|9|990|1300|1|", where the empty override
  // leaves the bar at the end.
  for (const std::string &part :
       {beacon, nonce, std::to_string(now), backend, std::to_string(downSince),
        std::to_string(sequence), std::to_string(lastValidProbeAt), std::to_string(freshUntil),
        std::to_string(policyVersion), overrideValue}) {
    signedText += '|';
    signedText += part;
  }
  // One matching key is enough, so several keys can be in force at once. With no keys the loop
  // does nothing and the verdict is refused.
  for (const auto &key : verifier.trustedKeys) {
    // Keys are screened when they load; screened again here so that a
    // verifier built by hand cannot be fooled by a small-order key either.
    if (!BeaconVerifier::isSmallOrderKey(key) &&
        crypto::ed25519Verify(key, signedText, *signature)) {
      return {true, "ok", V2Authenticated{backend, sequence, now, freshUntil}};
    }
  }
  return rejected("bad_signature");
}

} // namespace

// Entries that do not decode, have the wrong length or are small-order points are dropped without
// a message. The result may hold fewer keys than the list, or none, which withConfiguredKeys tests
// for to write its log line.
BeaconVerifier BeaconVerifier::fromBase64Keys(const std::vector<std::string> &publicKeysBase64) {
  BeaconVerifier verifier;
  for (const auto &text : publicKeysBase64) {
    if (auto raw = crypto::base64Decode(text); raw && raw->size() == 32 && !isSmallOrderKey(*raw)) {
      verifier.trustedKeys.push_back(std::move(*raw));
    }
  }
  return verifier;
}

// False for any other length, so false alone does not mean a usable key; fromBase64Keys checks the
// length itself.
bool BeaconVerifier::isSmallOrderKey(std::string_view raw) {
  if (raw.size() != 32) {
    return false;
  }
  for (const Encoding &encoding : smallOrderEncodings()) {
    // The top bit of the last byte is the sign of x, not part of y. Masking it lets one table
    // entry cover both signs: a last byte of 0x80 compares as 0x00.
    bool same = std::memcmp(raw.data(), encoding.data(), 31) == 0 &&
                (static_cast<unsigned char>(raw[31]) & 0x7f) == encoding[31];
    if (same) {
      return true;
    }
  }
  return false;
}

// Accepts whole numbers from 0 to 2^53 - 1 in either notation: 7 and 7.0 both give 7, while 7.5,
// -1, "7" and 2^53 give no value.
std::optional<std::int64_t> BeaconVerifier::decodeSchemaInt(const json::Json *value) {
  if (value == nullptr || !value->is_number()) {
    return std::nullopt;
  }
  // Unsigned values are compared in their own type first, because one above the int64 range would
  // change its value if read as signed.
  if (value->is_number_unsigned()) {
    const auto number = value->get<std::uint64_t>();
    return number <= static_cast<std::uint64_t>(maxSchemaInt)
               ? std::optional<std::int64_t>(static_cast<std::int64_t>(number))
               : std::nullopt;
  }
  if (value->is_number_integer()) {
    const auto number = value->get<std::int64_t>();
    return number >= 0 && number <= maxSchemaInt ? std::optional<std::int64_t>(number)
                                                 : std::nullopt;
  }
  // A float: range-checked before the conversion, which is then exact.
  const double number = value->get<double>();
  if (!std::isfinite(number) || std::trunc(number) != number || number < 0 ||
      number > static_cast<double>(maxSchemaInt)) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(number);
}

V2QuarantineOutcome
BeaconVerifier::quarantineV2(std::string_view body, const std::string &expectedNonce,
                             const std::optional<std::string> &expectedBeacon,
                             const std::set<std::int64_t> &supportedPolicyVersions, std::int64_t k,
                             std::int64_t cadence, std::optional<std::int64_t> highWater,
                             const log::Sink &log) const {
  V2QuarantineOutcome outcome = check(*this, body, expectedNonce, expectedBeacon,
                                      supportedPolicyVersions, k, cadence, highWater);
  // Both outcomes are logged, and the body appears only as its fingerprint, so its content cannot
  // shape the line.
  if (log) {
    log(BeaconLog::format("verdict", {{"v", "2"},
                                      {"quarantined", outcome.valid ? "valid" : "invalid"},
                                      {"reason", outcome.reason},
                                      {"sha", BeaconLog::sha12(body)}}));
  }
  return outcome;
}

} // namespace qm
