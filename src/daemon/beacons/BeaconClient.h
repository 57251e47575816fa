#pragma once

#include "base/log/LogLine.h"
#include "daemon/beacons/BeaconEndpoint.h"
#include "daemon/beacons/BeaconRound.h"
#include "daemon/beacons/BeaconVerifier.h"
#include "platform/Clocks.h"
#include "platform/HttpClient.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qm {

// What one verdict request brought back.
struct BeaconTransportResult {
  std::optional<std::string> body;
  std::optional<int> status;
  bool failed = false;
  // The answer passed maxBodyBytes: the beacon was reached but sent no verdict,
  // which the log keeps apart from a transport failure.
  bool tooLarge = false;
};

// Polls one outage beacon: a GET of its verdict URL with a fresh nonce, the
// answer classified and, when it is a version-2 verdict, verified. Immutable
// once built; poll() may run on any thread and blocks it.
struct BeaconClient {
  // A verdict is a few hundred bytes; a larger answer is no verdict.
  static constexpr std::size_t maxBodyBytes = 4096;

  struct Env {
    // (URL, time-out in seconds) -> the answer.
    std::function<BeaconTransportResult(const std::string &url, double timeout)> transport;
    std::function<std::string()> makeNonce;
    // For the poll line's milliseconds: a clock that stops while asleep.
    std::function<double()> uptimeSeconds;
    log::Sink log = log::stderrSink();

    // HTTPS through `http`, nonces from the system's random source.
    static Env production(std::shared_ptr<platform::HttpClient> http,
                          std::shared_ptr<const platform::Clocks> clocks);
  };

  BeaconEndpoint endpoint;
  BeaconVerifier verifier;
  Env env;

  // The verifier trusts the endpoint's usable keys (BeaconVerifier::fromBase64Keys);
  // with none, every verdict fails its signature check.
  static BeaconClient make(const BeaconEndpoint &endpoint, Env env);

  BeaconRound poll(double timeout) const;

  // The request URL: the verdict URL with its query replaced by exactly
  // "nonce=<nonce>&v=2"; nullopt when the verdict URL does not parse.
  static std::optional<std::string> requestURL(const std::string &verdictURL,
                                               const std::string &nonce);
  // The transport over an HTTP client: the whole transfer is cancelled at the
  // time-out, the body is capped, redirects are never followed.
  static std::function<BeaconTransportResult(const std::string &, double)>
  httpTransport(std::shared_ptr<platform::HttpClient> http);
  // 32 random bytes as 64 lower-case hex digits.
  static std::string defaultNonce();
};

} // namespace qm
