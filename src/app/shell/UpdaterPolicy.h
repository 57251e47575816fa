#pragma once

#include "base/json/Json.h"
#include "platform/Updater.h"

#include <optional>
#include <string>
#include <string_view>

namespace qm {

// Whether the app has an updater this run, and the small updater state the
// web page sees and changes.
namespace UpdaterPolicy {

// Keys of the bundle's information dictionary.
inline constexpr const char *kFeedURLKey = "QMUpdateFeedURL";
inline constexpr const char *kPublicEDKeyKey = "QMUpdatePublicEDKey";
inline constexpr const char *kShortVersionKey = "CFBundleShortVersionString";

struct Configuration {
  std::string feedURL;
  std::string publicEDKey; // base64 of the 32-byte Ed25519 key that signs updates
  bool operator==(const Configuration &) const = default;
};

// None unless the feed is an https URL with a host and the key is base64 of
// exactly 32 bytes: without both, an updater could not verify what it
// downloads, so the app goes without one.
std::optional<Configuration> configuration(const json::Json &info);

// The trimmed feed when it is an https URL with a host.
std::optional<std::string> isAcceptableFeedURL(std::string_view text);

// The bundle's short version string, else the app version.
std::string version(const json::Json &info);

// {"automaticChecks", "available", "version"}; automatic checks only with an
// updater.
json::Json pageState(bool available, bool automaticChecks, const std::string &version);

} // namespace UpdaterPolicy

enum class UpdaterMessage { getState, autoChecksOn, autoChecksOff, checkNow };

// "get_updater_state", "set_updater_auto_checks_on",
// "set_updater_auto_checks_off", "updater_check_now"; else none.
std::optional<UpdaterMessage> parseUpdaterMessage(std::string_view type);

// Carries out the page's message on the updater, when one exists, and
// answers the state to publish afterwards (published in every case).
json::Json handleUpdaterMessage(UpdaterMessage message, platform::Updater *updater,
                                const std::string &version);

// The page event carrying the state, with sorted keys and line separators
// escaped like every literal placed in script source.
std::string updaterStateScript(const json::Json &state);

} // namespace qm
