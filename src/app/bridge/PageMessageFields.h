#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qm {

// Typed reads of a page message's body. A key that is absent or holds a
// value of another kind counts as absent.
namespace PageMessageFields {

// The "type" of a body that is a non-empty object; none otherwise.
std::optional<std::string> type(const nlohmann::json &body);
std::optional<std::string> string(const nlohmann::json &body, const char *key);

// "account": 1 to 32 ASCII digits.
std::optional<std::string> account(const nlohmann::json &body);
// "actionId": a number (not a Boolean) that is integral, 0 <= n < 2^53.
std::optional<std::uint64_t> actionId(const nlohmann::json &body);

enum class OnboardingSignal { active, inactive, unknown };
// "onboarding_active", "onboarding_inactive", "onboarding_unknown".
std::optional<OnboardingSignal> onboardingSignal(const std::string &type);

} // namespace PageMessageFields

} // namespace qm
