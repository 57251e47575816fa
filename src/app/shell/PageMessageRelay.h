#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace qm {

// The web engine's script messages carry no frame or origin, so the app's
// handlers live in an isolated script world that page scripts cannot reach.
// A relay in that world, injected into trusted top frames only, forwards the
// page's messages stamped with its own view of the page's location; the app
// checks that stamp and the address of the last committed load.
namespace PageMessageRelay {

// The isolated world holding the handlers and the relay.
inline constexpr std::string_view worldName = "quillmarch-bridge";
inline constexpr std::string_view messageHandler = "quillmarch";
inline constexpr std::string_view navigationHandler = "quillmarchNav";
// Envelopes larger than this are refused unread.
inline constexpr std::size_t maxEnvelopeBytes = 1024 * 1024;

// Page-world script: window.webkit.messageHandlers.quillmarch.postMessage
// and quillmarchNav.postMessage (a promise of the reply), over postMessage
// to the page's own window.
std::string pageShimSource();
// Isolated-world script: takes the shim's posts from this very window and
// origin only and forwards them to the handlers.
std::string relaySource();

struct Accepted {
  nlohmann::json body;
};
struct Refused {
  std::string reason; // for the log line
  std::string origin; // as stamped, possibly empty
  // The message type another frame than the top page tried to send.
  std::optional<std::string> frameMessageType;
};

// Checks one relayed envelope against the address of the last committed load.
std::variant<Accepted, Refused> open(std::string_view envelope,
                                     const std::optional<std::string> &committedURI);

} // namespace PageMessageRelay

} // namespace qm
