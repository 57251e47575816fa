/*
 * Runs BeaconClient against a scripted transport, clock, nonce and log, so that both the round
 * returned and the exact log lines can be compared. The fixture signs verdicts with a key that the
 * client's endpoint lists, and a second key plays a signer it does not know. The last test leaves
 * the scripted transport aside and examines httpTransport over a fake HTTP client.
 */
#include "daemon/beacons/BeaconClient.h"

#include "base/crypto/Sha256.h"
#include "platform/fakes/FakeClocks.h"
#include "platform/fakes/FakeHttpClient.h"
#include "support/BeaconVerdicts.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qm {
namespace {

using fakes::Ed25519TestKey;
using fakes::VerdictFields;

const std::string url = "https://beacon.test/v1/verdict";
// 64 lower-case hex digits, the form defaultNonce gives, so requestURL accepts it. It is fixed so
// that a body can be signed for it before the request is made.
const std::string nonce = std::string(32, '0') + std::string(32, 'f');

class BeaconClientTest : public ::testing::Test {
protected:
  // The client's functions hold a pointer to this fixture and change its members, so a client must
  // not outlive the test. The given transport is wrapped to record the URL and to advance the
  // clock.
  BeaconClient client(std::function<BeaconTransportResult(const std::string &, double)> transport,
                      const std::string &verdictURL = url) {
    BeaconClient::Env env;
    env.transport = [this, transport](const std::string &requested, double timeout) {
      requests.push_back(requested);
      uptime += 0.25; // the request takes 250 ms
      return transport(requested, timeout);
    };
    env.makeNonce = [] { return nonce; };
    env.uptimeSeconds = [this] { return uptime; };
    env.log = [this](std::string_view line) { lines.emplace_back(line); };
    return BeaconClient::make(BeaconEndpoint{"cf", verdictURL, {key.publicKeyBase64()}}, env);
  }
  static BeaconTransportResult answer(int status, std::optional<std::string> body) {
    return {std::move(body), status, false};
  }
  // Fills in a verdict for the fixed nonce and lets the caller change fields before the body is
  // signed, so an edited verdict still carries a matching signature.
  std::string signedBody(const std::function<void(VerdictFields &)> &edit = {}) {
    VerdictFields fields;
    fields.nonce = nonce;
    if (edit) {
      edit(fields);
    }
    return fields.body(key);
  }

  Ed25519TestKey key;
  double uptime = 100;
  std::vector<std::string> requests;
  std::vector<std::string> lines;
};

TEST_F(BeaconClientTest, ClassifiesEachAnswer) {
  // The log shows the first 12 hex digits of the body's SHA-256.
  const std::string sha = [](const std::string &body) {
    return crypto::sha256Hex(body).substr(0, 12);
  }("{\"v\":1}");
  struct Case {
    const char *name;
    BeaconTransportResult result;
    std::vector<std::string> expectedLines;
  };
  // Rows with status 200 and a body, even an empty one, get as far as the version check and log an
  // error line before the poll line; the rest stop earlier with verify=na. A missing status is
  // refused too, although its transport label is ok.
  const Case cases[] = {
      {"transport failure",
       {std::nullopt, std::nullopt, true},
       {"BEACON DLOG poll beacon=cf transport=fail ms=250 budgetS=10.0 sha=- verify=na"}},
      {"body over the cap",
       {std::nullopt, std::nullopt, true, true},
       {"BEACON DLOG poll beacon=cf transport=body_too_large ms=250 budgetS=10.0 sha=- "
        "verify=na"}},
      {"204",
       answer(204, ""),
       {"BEACON DLOG poll beacon=cf transport=http_204 ms=250 budgetS=10.0 sha=- verify=na"}},
      {"no status",
       {std::string("{}"), std::nullopt, false},
       {"BEACON DLOG poll beacon=cf transport=ok ms=250 budgetS=10.0 sha=44136fa355b3 "
        "verify=na"}},
      {"200 without a body",
       answer(200, std::nullopt),
       {"BEACON DLOG poll beacon=cf transport=empty_body ms=250 budgetS=10.0 sha=- verify=na"}},
      {"200 with an empty body",
       answer(200, ""),
       {"BEACON DLOG error beacon=cf event=negotiated_v2_got_v1 got_v=none sha=-",
        "BEACON DLOG poll beacon=cf transport=empty_body ms=250 budgetS=10.0 sha=- "
        "verify=negotiated_v2_got_v1"}},
      {"version 1",
       answer(200, "{\"v\":1}"),
       {"BEACON DLOG error beacon=cf event=negotiated_v2_got_v1 got_v=1 sha=" + sha,
        "BEACON DLOG poll beacon=cf transport=ok ms=250 budgetS=10.0 sha=" + sha +
            " verify=negotiated_v2_got_v1"}},
      {"array",
       answer(200, "[2]"),
       {"BEACON DLOG error beacon=cf event=negotiated_v2_got_v1 got_v=none sha=" +
            crypto::sha256Hex("[2]").substr(0, 12),
        "BEACON DLOG poll beacon=cf transport=ok ms=250 budgetS=10.0 sha=" +
            crypto::sha256Hex("[2]").substr(0, 12) + " verify=negotiated_v2_got_v1"}},
  };
  for (const Case &c : cases) {
    lines.clear();
    const BeaconRound round = client([&](auto &, double) { return c.result; }).poll(10);
    EXPECT_EQ(round, BeaconRound(BeaconUnreachable{"cf"})) << c.name;
    EXPECT_EQ(lines, c.expectedLines) << c.name;
  }
}

TEST_F(BeaconClientTest, RequestCarriesExactlyTheNonceAndVersion) {
  // The old query holds v=1 and must vanish whole, or the request would name two versions. Status
  // 503 ends the poll early, as only the request matters here.
  const auto poller = client([](auto &, double) { return answer(503, ""); }, url + "?stale=1&v=1");
  poller.poll(10);
  EXPECT_EQ(requests, (std::vector<std::string>{url + "?nonce=" + nonce + "&v=2"}));

  // Two draws from the random source must differ, and 32 bytes give 64 digits.
  const std::string first = BeaconClient::defaultNonce();
  const std::string second = BeaconClient::defaultNonce();
  EXPECT_NE(first, second);
  for (const auto &made : {first, second}) {
    EXPECT_EQ(made.size(), 64u);
    EXPECT_EQ(made.find_first_not_of("0123456789abcdef"), std::string::npos) << made;
  }

  // Drops the line the first poll wrote. With a URL that does not parse the transport is not
  // called, so the new line has no ms, budgetS or sha.
  lines.clear();
  EXPECT_EQ(client([](auto &, double) { return answer(200, ""); }, "not a url").poll(10),
            BeaconRound(BeaconUnreachable{"cf"}));
  EXPECT_EQ(lines,
            (std::vector<std::string>{"BEACON DLOG poll beacon=cf transport=bad_url verify=na"}));
}

TEST_F(BeaconClientTest, VerdictsGoThroughTheVerifier) {
  const std::string good = signedBody([](auto &f) { f.sequence = 12; });
  const BeaconRound valid = client([&](auto &, double) { return answer(200, good); }).poll(10);
  EXPECT_EQ(valid, BeaconRound(
                       V2Round{"cf", true, "ok", "down", 12, 1'767'225'600, 1'767'225'720, nonce}));
  // The verifier writes its verdict line first, then poll adds its own.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("BEACON DLOG verdict v=2 quarantined=valid reason=ok sha="));
  EXPECT_EQ(lines[1], "BEACON DLOG poll beacon=cf transport=ok ms=250 budgetS=10.0 sha=" +
                          crypto::sha256Hex(good).substr(0, 12) + " verify=v2_valid");

  // Signed with a key the endpoint does not list, but for the right nonce, so the signature alone
  // is at fault. The values in the body must not reach the round, which keeps an empty backend and
  // zeros.
  Ed25519TestKey stranger;
  VerdictFields fields;
  fields.nonce = nonce;
  const std::string forged = fields.body(stranger);
  lines.clear();
  EXPECT_EQ(client([&](auto &, double) { return answer(200, forged); }).poll(10),
            BeaconRound(V2Round{"cf", false, "bad_signature", "", 0, 0, 0, nonce}));
  EXPECT_TRUE(lines.back().ends_with(" verify=v2_invalid"));
}

TEST_F(BeaconClientTest, HttpTransportBoundsTheTransfer) {
  auto http = std::make_shared<platform::FakeHttpClient>();
  http->setAnswer([](const platform::HttpRequest &) -> platform::HttpResult {
    return platform::HttpResponse{200, {}, "body"};
  });
  auto transport = BeaconClient::httpTransport(http);
  const auto result = transport(url, 10);
  EXPECT_EQ(result.body, "body");
  EXPECT_EQ(result.status, 200);
  EXPECT_FALSE(result.failed);
  ASSERT_EQ(http->performed().size(), 1u);
  const auto request = http->performed().front();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.totalTimeoutSeconds, 10);
  EXPECT_EQ(request.maxBodyBytes, BeaconClient::maxBodyBytes);

  // An oversized answer sets both flags, while a time-out must leave tooLarge unset, so that the
  // log can tell the two apart.
  http->setAnswer([](const platform::HttpRequest &) -> platform::HttpResult {
    return platform::HttpError{platform::HttpError::Kind::tooLarge, "too large"};
  });
  const auto tooLarge = transport(url, 10);
  EXPECT_TRUE(tooLarge.failed);
  EXPECT_TRUE(tooLarge.tooLarge);
  EXPECT_FALSE(tooLarge.body);
  http->setAnswer([](const platform::HttpRequest &) -> platform::HttpResult {
    return platform::HttpError{platform::HttpError::Kind::timedOut, "slow"};
  });
  EXPECT_FALSE(transport(url, 10).tooLarge);
  // A null client gives a failed result rather than a crash.
  EXPECT_TRUE(BeaconClient::httpTransport(nullptr)(url, 10).failed);
}

} // namespace
} // namespace qm
