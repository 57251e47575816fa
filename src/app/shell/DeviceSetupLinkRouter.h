#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace qm {

// The one device-setup link waiting for the page to take it.
struct DeviceSetupLinkInbox {
  struct Pending {
    std::string token;
    double arrivedAt = 0; // seconds on the router's clock
    bool operator==(const Pending &) const = default;
  };
  std::optional<Pending> pending;
  bool operator==(const DeviceSetupLinkInbox &) const = default;
};

// The page's messages on "quillmarchNav".
namespace DeviceSetupMessage {
struct Take {};
struct Acknowledge {
  std::string token; // as sent
};
struct Invalid {};
using Parsed = std::variant<Take, Acknowledge, Invalid>;
} // namespace DeviceSetupMessage

// {"type": "take_pending_navigation"}, or {"type": "ack_navigation",
// "token": <a UUID as text>}; anything else is invalid.
DeviceSetupMessage::Parsed parseDeviceSetupMessage(const nlohmann::json &body);

// Canonical 8-4-4-4-12 hexadecimal UUID text, either letter case.
bool isUuidText(const std::string &text);

// Keeps a device-setup link until the page takes and acknowledges it. The
// app does not navigate the page itself: the page asks for the pending link
// with its token, and acknowledges it. A link is good for 120 s. Main thread
// only.
class DeviceSetupLinkRouter {
public:
  static constexpr double kLifetimeSeconds = 120;

  using Clock = std::function<double()>;
  using TokenMaker = std::function<std::string()>;

  // Production: the app clock, and `defaultMakeToken`.
  explicit DeviceSetupLinkRouter(Clock now, TokenMaker makeToken = defaultMakeToken);

  // A new random UUID in its canonical text form.
  static std::string defaultMakeToken();

  // A link arrived: it replaces any earlier one.
  void park();
  // The answer to a "quillmarchNav" message: {"target", "token"} or null.
  // Untrusted senders get null and change nothing.
  nlohmann::json handleScriptMessage(const nlohmann::json &body, bool trusted);
  // The pending link when it is at most 120 s old; an older one is cleared.
  std::optional<DeviceSetupLinkInbox::Pending> freshPending();

  const DeviceSetupLinkInbox &inbox() const { return inbox_; }
  double now() const { return now_(); }

private:
  bool isStale(double t) const;

  Clock now_;
  TokenMaker makeToken_;
  DeviceSetupLinkInbox inbox_;
};

} // namespace qm
