/*
 * Computes how long to wait before the next connection. The base is the larger of the floor and a
 * power of two taken from the attempt count, at most 30 s, and the delay is a random share of it,
 * added to a positive Retry-After. Each call advances the attempt count kept in the object.
 */
#include "daemon/backend/SSEReconnectPolicy.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <string>

namespace qm {

namespace {
constexpr double healthyStreamSeconds = 60;
constexpr double healthyFloorSeconds = 10;
constexpr double maxBaseSeconds = 30;
constexpr double maxRetryAfterSeconds = 300;
} // namespace

double SSEReconnectPolicy::nextDelay(std::optional<double> openedForSeconds,
                                     std::optional<double> retryAfterSeconds, double random) {
  if (openedForSeconds && *openedForSeconds >= healthyStreamSeconds) {
    attempt = 0;
    floor = healthyFloorSeconds;
  }
  const int step = attempt;
  double power = 0;
  if (step >= 0) {
    // Step 5 already gives 32, over the 30 s cap, so later steps need no larger power.
    power = step > 5 ? 32 : std::ldexp(1.0, step);
  }
  attempt = step + 1;
  const double base = std::min(std::max(floor, power), maxBaseSeconds);
  const double unit = random >= 0 ? std::min(random, 1.0) : 0.0; // NaN counts as 0
  const double jitter = unit * base;
  if (retryAfterSeconds && *retryAfterSeconds > 0) {
    return std::min(*retryAfterSeconds, maxRetryAfterSeconds) + jitter;
  }
  return jitter;
}

std::optional<double> SSEReconnectPolicy::parseRetryAfter(std::optional<std::string_view> header) {
  if (!header) {
    return std::nullopt;
  }
  std::string_view text = *header;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  // strtod would itself skip leading white space such as a newline, so that is refused here.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) {
    return std::nullopt;
  }
  const std::string copy(text);
  char *end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  // Text left after the number, as in 12abc, refuses the whole value.
  if (end != copy.c_str() + copy.size() || !std::isfinite(value) || value < 0) {
    return std::nullopt;
  }
  return value;
}

} // namespace qm
