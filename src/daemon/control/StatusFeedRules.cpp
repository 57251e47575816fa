/*
 * Small stateless helpers for the event feeds. The payload readers answer nullopt for a missing or
 * unfit member instead of throwing, so a caller can read all its fields and test them together.
 * The time helpers work in seconds and clamp negative differences to 0.
 */
#include "daemon/control/StatusFeedRules.h"

#include "base/crypto/Random.h"
#include "base/time/TimeFormat.h"

#include <algorithm>
#include <cctype>

namespace qm::StatusFeedRules {

std::optional<json::Json> payloadObject(std::string_view payload) {
  auto parsed = json::parse(payload);
  if (!parsed || !parsed->is_object()) {
    return std::nullopt;
  }
  return parsed;
}

std::optional<std::string> nonEmptyString(const json::Json &object, const char *key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) {
    return std::nullopt;
  }
  std::string text = found->get<std::string>();
  if (text.empty()) {
    return std::nullopt;
  }
  return text;
}

std::optional<std::string> wholeNumberText(const json::Json &value) {
  if (value.is_boolean() || !value.is_number()) {
    return std::nullopt;
  }
  // Signed is tried first, then unsigned, so numbers from 2^63 up to 2^64 - 1 still get their
  // text.
  if (const auto number = json::asInt64(value)) {
    return std::to_string(*number);
  }
  if (const auto number = json::asUInt64(value)) {
    return std::to_string(*number);
  }
  return std::nullopt;
}

std::optional<double> timestamp(const json::Json &object, const char *key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) {
    return std::nullopt;
  }
  return timefmt::parseISO8601(found->get<std::string>());
}

double serverTimeEstimate(const std::optional<ConnectionAnchor> &anchor, double monoNow,
                          double wallNow) {
  if (anchor && anchor->serverDate) {
    // With a server date of 1000 taken at 50, a monotonic now of 80 gives 1030. A now of 40 gives
    // 1000, not 990.
    return *anchor->serverDate + std::max(0.0, monoNow - anchor->connectedAtMono);
  }
  return wallNow;
}

double ageAt(double emitted, double serverNow) { return std::max(0.0, serverNow - emitted); }

bool isLowerIdentifier(std::string_view text, char joiner) {
  // The first character must be a letter, so a joiner or digit cannot lead. The empty test comes
  // first because front() needs a character.
  if (text.empty() || text.size() > 32 || text.front() < 'a' || text.front() > 'z') {
    return false;
  }
  return std::all_of(text.begin() + 1, text.end(), [joiner](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == joiner;
  });
}

std::string lowercaseUuid() {
  std::string id = crypto::uuidV4();
  // The character goes in as unsigned char because std::tolower is undefined for negative values.
  std::transform(id.begin(), id.end(), id.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return id;
}

} // namespace qm::StatusFeedRules
