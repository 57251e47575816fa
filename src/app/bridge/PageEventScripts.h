#pragma once

#include "app/device-setup/BlockingStatus.h"

#include <optional>
#include <string>
#include <string_view>

namespace qm {

// The scripts that dispatch the app's events in the page.
namespace PageEventScripts {

inline constexpr std::string_view navigationPending = "quillmarch_navigation_pending";
inline constexpr std::string_view requestOnboardingState = "quillmarch_request_onboarding_state";
inline constexpr std::string_view appPickedEvent = "quillmarch_app_picked";

// An event without detail.
std::string event(std::string_view name);

// The answer to "get_blocking_status", as an object literal laid out for
// people reading the page's console.
std::string blockingStatus(const BlockingStatus &status);

// A double as the shortest decimal that reads back the same, always with a
// fraction or an exponent (12 is "12.0"); a value that is not finite, which
// no script can carry, is "0.0".
std::string energyLiteral(double value);

// {"bundle_id", "name", "icon"?}; none when the texts are not UTF-8.
std::optional<std::string> appPicked(const std::string &bundleId, const std::string &name,
                                     const std::optional<std::string> &iconDataURL);

// Small PNGs only: a larger one gives no icon.
inline constexpr std::size_t maxIconPNGBytes = 48000;
// "data:image/png;base64,..." for PNG bytes up to the limit.
std::optional<std::string> pngDataURL(std::string_view png);

} // namespace PageEventScripts

} // namespace qm
