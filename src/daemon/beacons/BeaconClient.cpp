/*
 * Runs one poll of a beacon from nonce to result. poll makes a nonce, puts it in the URL, times
 * the transport call and sorts the answer: transport trouble or a version other than 2 gives
 * BeaconUnreachable, while a version-2 body goes to the verifier with the same nonce, and the
 * outcome fills a V2Round. Transport, nonce source, clock and log come in through Env, so poll
 * itself keeps nothing between calls. Each way out of poll writes one poll line if a log is set.
 */
#include "daemon/beacons/BeaconClient.h"

#include "base/crypto/Random.h"
#include "base/crypto/Sha256.h"
#include "base/url/Url.h"
#include "daemon/beacons/BeaconLog.h"

#include <cmath>
#include <cstdio>

namespace qm {

namespace {

constexpr std::int64_t k = 3;
constexpr std::int64_t cadence = 60;

// The order matters: the HTTP transport sets failed along with tooLarge, so the size is tested
// first. A missing status passes, so the label can read ok for an answer that poll still rejects.
std::string transportLabel(const BeaconTransportResult &result) {
  if (result.tooLarge) {
    return "body_too_large";
  }
  if (result.failed) {
    return "fail";
  }
  if (result.status && *result.status != 200) {
    return "http_" + std::to_string(*result.status);
  }
  if (!result.body || result.body->empty()) {
    return "empty_body";
  }
  return "ok";
}

std::string budgetText(double timeout) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", timeout);
  return text;
}

} // namespace

BeaconClient::Env BeaconClient::Env::production(std::shared_ptr<platform::HttpClient> http,
                                                std::shared_ptr<const platform::Clocks> clocks) {
  Env env;
  env.transport = httpTransport(std::move(http));
  env.makeNonce = defaultNonce;
  // The lambda shares ownership of the clocks, so they live as long as the Env or a copy of it.
  env.uptimeSeconds = [clocks = std::move(clocks)] { return clocks->uptimeSeconds(); };
  return env;
}

BeaconClient BeaconClient::make(const BeaconEndpoint &endpoint, Env env) {
  return BeaconClient{endpoint, BeaconVerifier::fromBase64Keys(endpoint.publicKeysBase64),
                      std::move(env)};
}

std::optional<std::string> BeaconClient::requestURL(const std::string &verdictURL,
                                                    const std::string &nonce) {
  auto url = Url::parse(verdictURL);
  if (!url || url->host.empty()) {
    return std::nullopt;
  }
  // The nonce is hex; a nonce source that gave anything else would need
  // escaping, so such a nonce is refused instead.
  for (char c : nonce) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return std::nullopt;
    }
  }
  url->query = "nonce=" + nonce + "&v=2";
  return url->toString();
}

std::function<BeaconTransportResult(const std::string &, double)>
BeaconClient::httpTransport(std::shared_ptr<platform::HttpClient> http) {
  return [http = std::move(http)](const std::string &url, double timeout) {
    BeaconTransportResult result;
    // Without a client each request reports a failure instead of dereferencing null.
    if (!http) {
      result.failed = true;
      return result;
    }
    platform::HttpRequest request;
    request.url = url;
    request.headers = {{"Cache-Control", "no-cache"}};
    request.connectTimeoutSeconds = timeout;
    request.idleTimeoutSeconds = timeout;
    // Ends the transfer at the deadline: polls must not pile up behind a
    // beacon that never answers.
    request.totalTimeoutSeconds = timeout;
    request.maxBodyBytes = maxBodyBytes;
    const platform::HttpResult answer = http->perform(request);
    if (const auto *response = std::get_if<platform::HttpResponse>(&answer)) {
      result.status = response->status;
      result.body = response->body;
    } else {
      result.failed = true;
      const auto &error = std::get<platform::HttpError>(answer);
      result.tooLarge = error.kind == platform::HttpError::Kind::tooLarge;
    }
    return result;
  };
}

std::string BeaconClient::defaultNonce() { return crypto::toHex(crypto::randomBytes(32)); }

BeaconRound BeaconClient::poll(double timeout) const {
  const std::string &id = endpoint.id;
  auto write = [this](const std::string &event,
                      const std::vector<std::pair<std::string, std::string>> &pairs) {
    if (env.log) {
      env.log(BeaconLog::format(event, pairs));
    }
  };

  const std::string nonce = env.makeNonce();
  const auto url = requestURL(endpoint.verdictURL, nonce);
  if (!url) {
    write("poll", {{"beacon", id}, {"transport", "bad_url"}, {"verify", "na"}});
    return BeaconUnreachable{id};
  }

  const double started = env.uptimeSeconds();
  const BeaconTransportResult result = env.transport(*url, timeout);
  const double elapsed = env.uptimeSeconds() - started;
  // max keeps a negative difference out of the log; a difference of 0.25 s is written as 250.
  const auto ms = static_cast<std::int64_t>(std::trunc(std::max(0.0, elapsed) * 1000));

  const std::optional<std::string_view> body =
      result.body ? std::optional<std::string_view>(*result.body) : std::nullopt;
  // Called once the outcome is known, since the line carries the verify text beside the transport
  // label.
  auto pollLine = [&](const std::string &verify) {
    write("poll", {{"beacon", id},
                   {"transport", transportLabel(result)},
                   {"ms", std::to_string(ms)},
                   {"budgetS", budgetText(timeout)},
                   {"sha", BeaconLog::sha12(body)},
                   {"verify", verify}});
  };

  // An empty body with status 200 passes here, fails to parse below and is logged with got_v=none.
  // A missing status counts as not 200.
  if (result.failed || result.tooLarge || result.status != 200 || !result.body) {
    pollLine("na");
    return BeaconUnreachable{id};
  }

  const auto parsed = json::parse(*result.body);
  // Points into parsed, so parsed must outlive it. It stays null for text that is not JSON, for a
  // value that is not an object and for an object without v.
  const json::Json *version = nullptr;
  if (parsed && parsed->is_object()) {
    if (auto found = parsed->find("v"); found != parsed->end()) {
      version = &*found;
    }
  }
  const auto v = version ? json::asInt64(*version) : std::nullopt;
  // An empty optional also differs from 2, so an absent version ends here too.
  if (v != 2) {
    write("error", {{"beacon", id},
                    {"event", "negotiated_v2_got_v1"},
                    {"got_v", v ? std::to_string(*v) : "none"},
                    {"sha", BeaconLog::sha12(body)}});
    pollLine("negotiated_v2_got_v1");
    return BeaconUnreachable{id};
  }

  // The verifier is given the nonce sent with this very request, and env.log so that it can write
  // its own line ahead of the poll line.
  const V2QuarantineOutcome outcome =
      verifier.quarantineV2(*result.body, nonce, id, {1}, k, cadence, std::nullopt, env.log);
  pollLine(outcome.valid ? "v2_valid" : "v2_invalid");
  V2Round round;
  round.beacon = id;
  round.valid = outcome.valid;
  round.reason = outcome.reason;
  round.nonce = nonce;
  // Without authenticated content these fields keep their defaults, while valid and reason are set
  // either way.
  if (outcome.authenticated) {
    round.backend = outcome.authenticated->backend;
    round.sequence = outcome.authenticated->sequence;
    round.signedNow = outcome.authenticated->signedNow;
    round.freshUntil = outcome.authenticated->freshUntil;
  }
  return round;
}

} // namespace qm
