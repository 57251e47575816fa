#pragma once

#include <optional>
#include <string_view>

namespace qm {

// Back-off of the server-events stream's reconnects. A stream that stayed
// open a minute or more was healthy: the count starts over, but from a
// 10 s floor so that a server that drops every long stream is not hammered.
struct SSEReconnectPolicy {
  int attempt = 0;
  double floor = 1.0;

  bool operator==(const SSEReconnectPolicy &) const = default;

  // The delay before the next reconnect; advances the attempt. `random` is a
  // draw from [0, 1] (clamped); a positive Retry-After (capped at 300 s) is
  // waited out before the jitter.
  double nextDelay(std::optional<double> openedForSeconds, std::optional<double> retryAfterSeconds,
                   double random);

  // A "Retry-After" in seconds; nullopt for an absent, empty, negative,
  // non-finite or date-form value.
  static std::optional<double> parseRetryAfter(std::optional<std::string_view> header);
};

} // namespace qm
