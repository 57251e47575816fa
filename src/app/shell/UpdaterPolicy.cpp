/*
 * Settles from the bundle's information whether an updater can be configured, and links the web
 * page to it. A page message is parsed from its type text, carried out on the updater, and
 * answered with a state object that updaterStateScript wraps in an event for the page. The updater
 * pointer may be null throughout; the page then learns that none is available.
 */
#include "app/shell/UpdaterPolicy.h"

#include "app/shell/AppVersion.h"
#include "app/shell/JavaScriptStringLiteral.h"
#include "base/crypto/Base64.h"
#include "base/url/Url.h"

namespace qm {

namespace {

// Compared with the decoded bytes, not the text: 32 bytes take 44 base64 characters.
constexpr std::size_t kPublicKeyBytes = 32;

// The result is a view into the argument, so it must not outlive that text. For " ab\n" first is 1
// and the last kept index 2, giving length 2.
std::string_view trimmed(std::string_view text) {
  constexpr std::string_view space = " \t\n\r\v\f";
  const std::size_t first = text.find_first_not_of(space);
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

} // namespace

std::optional<std::string> UpdaterPolicy::isAcceptableFeedURL(std::string_view text) {
  const std::string_view feed = trimmed(text);
  const auto url = Url::parse(feed);
  if (feed.empty() || !url || url->scheme != "https" || url->host.empty()) {
    return std::nullopt;
  }
  return std::string(feed);
}

std::optional<UpdaterPolicy::Configuration> UpdaterPolicy::configuration(const json::Json &info) {
  const auto feedText = json::lenientString(info, kFeedURLKey);
  const auto feed = feedText ? isAcceptableFeedURL(*feedText) : std::nullopt;
  const auto keyText = json::lenientString(info, kPublicEDKeyKey);
  if (!feed || !keyText) {
    return std::nullopt;
  }
  // Trimmed before decoding, and the trimmed text is what the configuration carries.
  const std::string key(trimmed(*keyText));
  const auto keyBytes = crypto::base64Decode(key);
  if (key.empty() || !keyBytes || keyBytes->size() != kPublicKeyBytes) {
    return std::nullopt;
  }
  return Configuration{*feed, key};
}

std::string UpdaterPolicy::version(const json::Json &info) {
  // A value that is not text, such as the number 4, also falls back to the app version.
  return json::lenientString(info, kShortVersionKey).value_or(std::string(kAppVersion));
}

json::Json UpdaterPolicy::pageState(bool available, bool automaticChecks,
                                    const std::string &version) {
  return {{"available", available},
          {"automaticChecks", available && automaticChecks},
          {"version", version}};
}

std::optional<UpdaterMessage> parseUpdaterMessage(std::string_view type) {
  if (type == "get_updater_state") {
    return UpdaterMessage::getState;
  }
  if (type == "set_updater_auto_checks_on") {
    return UpdaterMessage::autoChecksOn;
  }
  if (type == "set_updater_auto_checks_off") {
    return UpdaterMessage::autoChecksOff;
  }
  if (type == "updater_check_now") {
    return UpdaterMessage::checkNow;
  }
  return std::nullopt;
}

// The state is read after the message has been carried out, so the answer to autoChecksOff already
// shows the updater's new setting. Without an updater the message has no effect.
json::Json handleUpdaterMessage(UpdaterMessage message, platform::Updater *updater,
                                const std::string &version) {
  if (updater != nullptr) {
    switch (message) {
    case UpdaterMessage::getState:
      break;
    case UpdaterMessage::autoChecksOn:
      updater->setAutomaticallyChecksForUpdates(true);
      break;
    case UpdaterMessage::autoChecksOff:
      updater->setAutomaticallyChecksForUpdates(false);
      break;
    case UpdaterMessage::checkNow:
      updater->checkForUpdates();
      break;
    }
  }
  // The null test must come first in the second argument, because it guards the call through the
  // pointer.
  return UpdaterPolicy::pageState(
      updater != nullptr, updater != nullptr && updater->automaticallyChecksForUpdates(), version);
}

std::string updaterStateScript(const json::Json &state) {
  // Objects serialise with their keys sorted.
  return "window.dispatchEvent(new CustomEvent('quillmarch_updater_state', { detail: " +
         escapeLineSeparators(json::compact(state)) + " }));";
}

} // namespace qm
