/*
 * Holds one device-setup link until the page acknowledges it. Parking stores a token and an
 * arrival time; messages are parsed into a variant first, and only then touch the inbox. Age is
 * checked when a message or a caller asks, not by a timer, so an expired link can stay in the
 * inbox until then.
 */
#include "app/shell/DeviceSetupLinkRouter.h"

#include "base/crypto/Random.h"

#include <cctype>

namespace qm {

bool isUuidText(const std::string &text) {
  static constexpr std::size_t dashes[] = {8, 13, 18, 23};
  if (text.size() != 36) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dashPlace = i == dashes[0] || i == dashes[1] || i == dashes[2] || i == dashes[3];
    // The cast is needed because isxdigit is undefined for negative char values.
    if (dashPlace ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) {
      return false;
    }
  }
  return true;
}

DeviceSetupMessage::Parsed parseDeviceSetupMessage(const nlohmann::json &body) {
  // The checks run in this order because operator[] on a const object requires the key to exist.
  if (!body.is_object() || !body.contains("type") || !body["type"].is_string()) {
    return DeviceSetupMessage::Invalid{};
  }
  const auto &type = body["type"].get_ref<const std::string &>();
  if (type == "take_pending_navigation") {
    return DeviceSetupMessage::Take{};
  }
  if (type == "ack_navigation" && body.contains("token") && body["token"].is_string() &&
      isUuidText(body["token"].get<std::string>())) {
    return DeviceSetupMessage::Acknowledge{body["token"].get<std::string>()};
  }
  return DeviceSetupMessage::Invalid{};
}

DeviceSetupLinkRouter::DeviceSetupLinkRouter(Clock now, TokenMaker makeToken)
    : now_(std::move(now)), makeToken_(std::move(makeToken)) {}

std::string DeviceSetupLinkRouter::defaultMakeToken() { return crypto::uuidV4(); }

// Every link gets its own token, so a late acknowledgement of a replaced link does not clear the
// newer one.
void DeviceSetupLinkRouter::park() {
  inbox_.pending = DeviceSetupLinkInbox::Pending{makeToken_(), now_()};
}

// Strictly greater: at exactly 120 s a link is still good.
bool DeviceSetupLinkRouter::isStale(double t) const {
  return inbox_.pending && t - inbox_.pending->arrivedAt > kLifetimeSeconds;
}

std::optional<DeviceSetupLinkInbox::Pending> DeviceSetupLinkRouter::freshPending() {
  if (isStale(now_())) {
    inbox_.pending.reset();
  }
  return inbox_.pending;
}

nlohmann::json DeviceSetupLinkRouter::handleScriptMessage(const nlohmann::json &body,
                                                          bool trusted) {
  if (!trusted) {
    return nullptr;
  }
  const auto parsed = parseDeviceSetupMessage(body);
  if (const auto *ack = std::get_if<DeviceSetupMessage::Acknowledge>(&parsed)) {
    // A stale link goes whatever token was sent; a fresh one needs an exact, case-sensitive match.
    if (isStale(now_()) || (inbox_.pending && inbox_.pending->token == ack->token)) {
      inbox_.pending.reset();
    }
    return nullptr;
  }
  if (std::holds_alternative<DeviceSetupMessage::Take>(parsed)) {
    // Taking leaves the link in place, so a page that reloads before acknowledging can take it
    // again.
    if (const auto pending = freshPending()) {
      return {{"target", "device-setup"}, {"token", pending->token}};
    }
  }
  return nullptr;
}

} // namespace qm
