/*
 * Reads single fields out of an untyped page message and gives none, rather than throwing, when a
 * field is missing or unfit. string does the lookup that type and account share; actionId does its
 * own, because it needs a number.
 */
#include "app/bridge/PageMessageFields.h"

#include <cmath>

namespace qm::PageMessageFields {

std::optional<std::string> type(const nlohmann::json &body) {
  if (!body.is_object() || body.empty()) {
    return std::nullopt;
  }
  return string(body, "type");
}

std::optional<std::string> string(const nlohmann::json &body, const char *key) {
  const auto it = body.find(key);
  if (it == body.end() || !it->is_string()) {
    return std::nullopt;
  }
  return it->get<std::string>();
}

std::optional<std::string> account(const nlohmann::json &body) {
  auto text = string(body, "account");
  if (!text || text->empty() || text->size() > 32) {
    return std::nullopt;
  }
  // Checks bytes, not characters, so every byte of a multi-byte digit from another script falls
  // outside the range and is refused.
  for (const char c : *text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
  }
  return text;
}

std::optional<std::uint64_t> actionId(const nlohmann::json &body) {
  const auto it = body.find("actionId");
  if (it == body.end() || !it->is_number()) {
    return std::nullopt; // Booleans are not numbers here
  }
  const double value = it->get<double>();
  // The upper limit is excluded because 2^53 + 1 becomes the same double as 2^53, so that value
  // could stand for two ids. 1.5 fails since it rounds to 2.
  if (!std::isfinite(value) || value != std::round(value) || value < 0 ||
      value >= 9007199254740992.0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(value);
}

std::optional<OnboardingSignal> onboardingSignal(const std::string &type) {
  if (type == "onboarding_active") {
    return OnboardingSignal::active;
  }
  if (type == "onboarding_inactive") {
    return OnboardingSignal::inactive;
  }
  if (type == "onboarding_unknown") {
    return OnboardingSignal::unknown;
  }
  return std::nullopt;
}

} // namespace qm::PageMessageFields
