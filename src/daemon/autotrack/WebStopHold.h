#pragma once

#include "base/json/Json.h"

#include <optional>
#include <string>
#include <string_view>

namespace qm {

// Why a stop hold exists; stored as its text.
enum class WebHoldCause { stop, depletion };

std::string_view toString(WebHoldCause cause);
// "stop" or "depletion"; nullopt for any other text.
std::optional<WebHoldCause> webHoldCauseFromString(std::string_view text);

// Keeps a metered domain closed after its session was stopped until every
// browser has left it; kept in state.json under "webStopHolds".
struct WebStopHold {
  std::string domain;
  std::string id; // lower-case UUID made when the hold is created
  std::string sessionId;
  double createdAt = 0; // wall-clock epoch seconds
  std::optional<WebHoldCause> cause;

  bool operator==(const WebStopHold &) const = default;

  json::Json toJson() const;
  // Strict for the four required keys (json::DecodeError); "cause" is read
  // leniently: a missing key, an unknown text or another JSON type all give
  // a hold without cause.
  static WebStopHold fromJson(const json::Json &value);
};

} // namespace qm
