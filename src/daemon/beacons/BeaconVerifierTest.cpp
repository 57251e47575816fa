/*
 * Feeds signed verdicts to quarantineV2 and checks the reason, the facts and the log lines that
 * come back. A VerdictFields is edited, signed and serialised, and may be altered again after
 * signing, so both honest and tampered bodies come from one path. The fixture's run fixes the
 * beacon, the policy set and the cadence and collects each log line. The last two tests look at
 * the keys: which strings load, and whether a weak key that gets in by another route can still
 * make a forged signature pass.
 */
#include "daemon/beacons/BeaconVerifier.h"

#include "base/crypto/Base64.h"
#include "base/crypto/Ed25519.h"
#include "base/crypto/Sha256.h"
#include "support/BeaconVerdicts.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace qm {
namespace {

using fakes::Ed25519TestKey;
using fakes::VerdictFields;
using json::Json;

// Both the default expected nonce of a Case and the nonce written into the verdicts, so a row
// fails on the nonce only when it changes one side.
const std::string nonce(64, 'a');

// One row of the table. fields runs before signing and gives a properly signed verdict with odd
// values; raw runs after signing. A row that names no reason expects "ok".
struct Case {
  const char *name;
  std::function<void(VerdictFields &)> fields = {};
  // Applied to the signed object, so it can break what the signature covers.
  std::function<void(Json &)> raw = {};
  const char *reason = "ok";
  std::optional<std::int64_t> highWater = {};
  std::string expectedNonce = nonce;
  // With the cadence of 60 that run passes, the longest lifetime allowed is 3 * 60 = 180 seconds.
  std::int64_t k = 3;
};

// Each test gets a fresh fixture, and so its own key pairs and an empty log.
class BeaconVerifierTest : public ::testing::Test {
protected:
  V2QuarantineOutcome run(const std::string &body, const std::string &expectedNonce = nonce,
                          std::optional<std::int64_t> highWater = {}, std::int64_t k = 3) {
    return verifier.quarantineV2(body, expectedNonce, std::string("cf"), {1}, k, 60, highWater,
                                 [this](std::string_view line) { lines.emplace_back(line); });
  }

  // Both keys must stay declared above verifier: members are initialised in declaration order, and
  // its initialiser reads their public keys.
  Ed25519TestKey other;
  Ed25519TestKey key;
  // Two trusted keys; the signer's is the second.
  BeaconVerifier verifier =
      BeaconVerifier::fromBase64Keys({other.publicKeyBase64(), key.publicKeyBase64()});
  // Grows with every run in a test, so a test that counts lines must clear it between runs.
  std::vector<std::string> lines;
};

// Rows with two faults pin the order of the checks: "gcp" is also not the expected "cf" but must
// give beacon_enum, and a wrong nonce with a zeroed signature must give nonce_mismatch.
TEST_F(BeaconVerifierTest, ChecksRunInOrderAndNameTheFirstFailure) {
  // Rows that set times from this value need VerdictFields to start with the same now. Then now +
  // 180 just meets the bound, and now + 181 exceeds it.
  const std::int64_t now = 1'767'225'600;
  const Case cases[] = {
      {"valid, signed by the second trusted key"},
      {"ttl exactly 180", [&](auto &f) { f.freshUntil = now + 180; }},
      {"ttl 181", [&](auto &f) { f.freshUntil = now + 181; }, {}, "ttl_too_long"},
      {"fresh_until == now", [&](auto &f) { f.freshUntil = now; }, {}, "fresh_until_not_after_now"},
      {"now 0",
       [](auto &f) { f.now = f.downSince = f.lastValidProbeAt = 0, f.freshUntil = 60; },
       {},
       "now_floor"},
      {"now past the ceiling",
       [](auto &f) {
         // fresh_until moves along with now, which keeps the lifetime at 60 seconds and leaves the
         // ceiling as the rule under test.
         f.now = 4'102'444'801;
         f.freshUntil = f.now + 60;
       },
       {},
       "now_floor"},
      {"now at the ceiling",
       [](auto &f) {
         // One second less than the row above and accepted, so the ceiling itself is still a legal
         // time.
         f.now = 4'102'444'800;
         f.freshUntil = f.now + 60;
       }},
      {"now true", {}, [](Json &j) { j["now"] = true; }, "int_range:now"},
      {"now a string of digits",
       {},
       [&](Json &j) { j["now"] = std::to_string(now); },
       "int_range:now"},
      {"now 1.5", {}, [](Json &j) { j["now"] = 1.5; }, "int_range:now"},
      {"now negative", {}, [](Json &j) { j["now"] = -1; }, "int_range:now"},
      {"sequence 2^53",
       {},
       [](Json &j) { j["sequence"] = 9'007'199'254'740'992ULL; },
       "int_range:sequence"},
      {"sequence 2^53 - 1", [](auto &f) { f.sequence = 9'007'199'254'740'991; }},
      {"sequence 7.0 signs as 7", {}, [](Json &j) { j["sequence"] = 7.0; }},
      {"fresh_until 1e300", {}, [](Json &j) { j["fresh_until"] = 1e300; }, "int_range:fresh_until"},
      {"policy_version missing",
       {},
       [](Json &j) { j.erase("policy_version"); },
       "int_range:policy_version"},
      {"override missing", {}, [](Json &j) { j.erase("override"); }, "field_missing"},
      {"sig a number", {}, [](Json &j) { j["sig"] = 5; }, "field_missing"},
      {"override empty passes", [](auto &f) { f.overrideValue = ""; }},
      {"override hold", [](auto &f) { f.overrideValue = "hold"; }},
      {"override unknown", [](auto &f) { f.overrideValue = "never"; }, {}, "override_enum"},
      {"aws answering for cf", [](auto &f) { f.beacon = "aws"; }, {}, "witness_mismatch"},
      {"unknown beacon", [](auto &f) { f.beacon = "gcp"; }, {}, "beacon_enum"},
      {"backend unknown", [](auto &f) { f.backend = "sideways"; }, {}, "backend_enum"},
      {"policy 2", [](auto &f) { f.policyVersion = 2; }, {}, "policy_unsupported"},
      {"down_since after now", [&](auto &f) { f.downSince = now + 1; }, {}, "down_since_after_now"},
      {"probe after now", [&](auto &f) { f.lastValidProbeAt = now + 1; }, {}, "probe_after_now"},
      {"wrong nonce and bad signature", [](auto &f) { f.nonce = std::string(64, 'b'); },
       [](Json &j) { j["sig"] = crypto::base64Encode(std::string(64, '\0')); }, "nonce_mismatch"},
      {"empty expected nonce", [](auto &f) { f.nonce = ""; }, {}, "nonce_mismatch", {}, ""},
      {"k times cadence overflows",
       {},
       {},
       "ttl_bound_invalid",
       {},
       nonce,
       std::numeric_limits<std::int64_t>::max() / 2},
      {"negative bound", {}, {}, "ttl_bound_invalid", {}, nonce, -1},
      {"below the high-water mark", [](auto &f) { f.sequence = 4; }, {}, "sequence_replay", 5},
      {"at the high-water mark", [](auto &f) { f.sequence = 5; }, {}, "ok", 5},
      {"sig not base64", {}, [](Json &j) { j["sig"] = "not*base64"; }, "bad_sig_b64"},
      {"backend tampered after signing", [](auto &f) { f.backend = "up"; },
       [](Json &j) { j["backend"] = "down"; }, "bad_signature"},
      {"v 1", {}, [](Json &j) { j["v"] = 1; }, "not_v2"},
      {"v missing", {}, [](Json &j) { j.erase("v"); }, "not_v2"},
      {"v 2.0", {}, [](Json &j) { j["v"] = 2.0; }},
      {"array body", {}, [](Json &j) { j = Json::array({j}); }, "bad_json"},
  };
  for (const Case &c : cases) {
    VerdictFields fields;
    fields.nonce = nonce;
    if (c.fields) {
      c.fields(fields);
    }
    // Signing happens here, so the order matters: a change made by fields is covered by the
    // signature, one made by raw is not. Raw changes that still pass, such as 7.0 for 7, show that
    // the signature covers the decoded integer and not its spelling in the JSON.
    Json body = fields.toJson(key);
    if (c.raw) {
      c.raw(body);
    }
    const auto outcome = run(json::compact(body), c.expectedNonce, c.highWater, c.k);
    EXPECT_EQ(outcome.reason, c.reason) << c.name;
    EXPECT_EQ(outcome.valid, std::string(c.reason) == "ok") << c.name;
    // Facts must be present exactly when the verdict is valid, so a rejected one leaks nothing to
    // the caller.
    EXPECT_EQ(outcome.authenticated.has_value(), outcome.valid) << c.name;
  }
  // The table serialises a Json value for every row, so text that does not parse has to be tried
  // separately.
  EXPECT_EQ(run("not json").reason, "bad_json");
  EXPECT_EQ(run("").reason, "bad_json");
}

TEST_F(BeaconVerifierTest, ValidVerdictCarriesItsFactsAndLogsItsHashOnly) {
  VerdictFields fields;
  fields.nonce = nonce;
  fields.backend = "up";
  fields.sequence = 42;
  const std::string body = fields.body(key);
  EXPECT_EQ(run(body), (V2QuarantineOutcome{
                           true, "ok", V2Authenticated{"up", 42, fields.now, fields.freshUntil}}));
  ASSERT_EQ(lines.size(), 1u);
  // The hash is taken over the body as received and cut to its first 12 hex digits.
  EXPECT_EQ(lines[0], "BEACON DLOG verdict v=2 quarantined=valid reason=ok sha=" +
                          crypto::sha256Hex(body).substr(0, 12));

  lines.clear();
  // The JSON escape decodes to a real newline inside beacon. If the value were logged, it could
  // start a second line that looks genuine.
  EXPECT_FALSE(run("{\"v\":2,\"beacon\":\"\\n forged line\"}").valid);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find("forged"), std::string::npos);
}

TEST_F(BeaconVerifierTest, KeysThatCannotVerifyAreSkipped) {
  // The first string does not decode and the second decodes to 5 bytes instead of 32, which leaves
  // one key.
  BeaconVerifier mixed = BeaconVerifier::fromBase64Keys(
      {"not base64!", crypto::base64Encode("short"), key.publicKeyBase64()});
  ASSERT_EQ(mixed.trustedKeys.size(), 1u);
  VerdictFields fields;
  fields.nonce = nonce;
  EXPECT_TRUE(mixed.quarantineV2(fields.body(key), nonce, "cf", {1}, 3, 60, {}, {}).valid);

  // The signature is correct here, but its signer is not in the list.
  BeaconVerifier untrusted = BeaconVerifier::fromBase64Keys({other.publicKeyBase64()});
  EXPECT_EQ(untrusted.quarantineV2(fields.body(key), nonce, "cf", {1}, 3, 60, {}, {}).reason,
            "bad_signature");
}

// The zero and identity encodings are small-order points: with S = 0 and R the
// identity a signature "verifies" under a plain RFC 8032 check for any message
// whose hash is a multiple of the point's order. Such keys never load.
TEST_F(BeaconVerifierTest, SmallOrderKeysNeverVerifyForgedSignatures) {
  // The encoding of the identity point: a 1 in the first byte, the rest zero.
  std::string identityR(32, '\0');
  identityR[0] = 1;
  const std::string forged = identityR + std::string(32, '\0');
  int forgeries = 0;
  for (std::string keyBytes : {std::string(32, '\0'), identityR}) {
    for (bool signBit : {false, true}) {
      std::string raw = keyBytes;
      if (signBit) {
        // The top bit of the last byte holds the sign in an encoded point, so the two encodings
        // give four keys to try.
        raw[31] = static_cast<char>(raw[31] | 0x80);
      }
      EXPECT_TRUE(BeaconVerifier::isSmallOrderKey(raw));
      // Find a verdict that the raw check accepts with the forged signature.
      VerdictFields fields;
      fields.nonce = nonce;
      bool found = false;
      // Each sequence changes the signed text and with it the hash, giving up to 199 chances of a
      // suitable one. When the loop stops on a hit, fields still holds the sequence that matched.
      for (int sequence = 1; sequence < 200 && !found; ++sequence) {
        fields.sequence = sequence;
        found = crypto::ed25519Verify(raw, fields.signedText(), forged);
      }
      if (!found) {
        continue; // this library refuses the encoding itself
      }
      ++forgeries;
      // The body is first signed properly and then given the forged signature, so the other checks
      // pass and the signature decides.
      Json body = fields.toJson(key);
      body["sig"] = crypto::base64Encode(forged);
      EXPECT_TRUE(BeaconVerifier::fromBase64Keys({crypto::base64Encode(raw)}).trustedKeys.empty());
      // Filling the struct directly goes around the filter in fromBase64Keys, so quarantineV2 has
      // to refuse the key itself.
      const BeaconVerifier byHand{{raw}};
      EXPECT_EQ(byHand.quarantineV2(json::compact(body), nonce, "cf", {1}, 3, 60, {}, {}).reason,
                "bad_signature");
    }
  }
  // The threat is real with this library, not hypothetical.
  EXPECT_GT(forgeries, 0);
  // An ordinary key must not be flagged, or a check that answers true for everything would pass
  // this test.
  EXPECT_FALSE(BeaconVerifier::isSmallOrderKey(key.publicKey()));
}

} // namespace
} // namespace qm
