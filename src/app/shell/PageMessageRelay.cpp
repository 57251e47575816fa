/*
 * Carries page messages to the app through two scripts and checks each one on arrival. The shim
 * offers the page a webkit object whose posts go to the page's own window; the relay picks them up
 * there, adds origin and href, and passes an envelope to the app's handler. The open function then
 * tests size, shape, trust and agreement with the committed page, in that order, and returns the
 * body or the reason for refusal. Navigation replies travel back over the window and are matched
 * to their promise by id.
 */
#include "app/shell/PageMessageRelay.h"

#include "app/shell/TrustedWebOrigins.h"
#include "base/url/Url.h"

namespace qm::PageMessageRelay {

// Both scripts listen on the same window and tell posts apart by key: a relay key marks an
// outgoing message, a reply key an answer. Reply ids start at 1, and 0 goes with messages that
// expect none. An entry leaves pending before its promise resolves, so a second reply with the
// same id finds nothing.
std::string pageShimSource() {
  return R"JS((() => {
  let nextReply = 1;
  const pending = new Map();
  const post = (handler, body, id) =>
    window.postMessage({ __quillmarchRelay: handler, id, body }, window.location.origin);
  window.addEventListener('message', (event) => {
    const data = event.data;
    if (event.source !== window || !data || typeof data.__quillmarchReply !== 'number') return;
    const resolve = pending.get(data.__quillmarchReply);
    pending.delete(data.__quillmarchReply);
    if (resolve) resolve(data.reply);
  });
  const handlers = {
    quillmarch: { postMessage: (body) => { post('quillmarch', body, 0); } },
    quillmarchNav: {
      postMessage: (body) => new Promise((resolve) => {
        const id = nextReply++;
        pending.set(id, resolve);
        post('quillmarchNav', body, id);
      }),
    },
  };
  Object.defineProperty(window, 'webkit', {
    value: Object.freeze({ messageHandlers: Object.freeze(handlers) }),
    configurable: false, writable: false,
  });
})();)JS";
}

// Origin and href are read from the relay's own window, and the page's data sits under body, so it
// cannot overwrite the stamp.
std::string relaySource() {
  return R"JS((() => {
  if (window.top !== window) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  if (!handlers) return;
  window.addEventListener('message', (event) => {
    const data = event.data;
    if (!data || typeof data.__quillmarchRelay !== 'string') return;
    if (event.source !== window || event.origin !== window.location.origin) {
      // Another frame's attempt: the app hears of it, never its body.
      const type = data.body && typeof data.body.type === 'string' ? data.body.type : '';
      if (data.__quillmarchRelay === 'quillmarch') {
        handlers.quillmarch.postMessage(JSON.stringify(
          { foreignFrame: true, origin: String(event.origin), type: type.slice(0, 64) }));
      }
      return;
    }
    const envelope = JSON.stringify({
      origin: window.location.origin, href: window.location.href, body: data.body });
    if (data.__quillmarchRelay === 'quillmarch') {
      handlers.quillmarch.postMessage(envelope);
    } else if (data.__quillmarchRelay === 'quillmarchNav') {
      handlers.quillmarchNav.postMessage(envelope).then((reply) => window.postMessage(
        { __quillmarchReply: data.id, reply }, window.location.origin));
    }
  });
})();)JS";
}

namespace {

// "https://host[:port]" of an absolute URL, lower-cased host.
std::optional<std::string> originOf(const std::string &url) {
  const auto parsed = Url::parse(url);
  if (!parsed || parsed->host.empty()) {
    return std::nullopt;
  }
  // The port is always written out, so port 8443 does not match the same host without a port.
  return parsed->scheme + "://" + normalisedWebHost(parsed->host) + ":" +
         std::to_string(parsed->effectivePort());
}

} // namespace

std::variant<Accepted, Refused> open(std::string_view envelope,
                                     const std::optional<std::string> &committedURI) {
  if (envelope.size() > maxEnvelopeBytes) {
    return Refused{"message too large", "", std::nullopt};
  }
  // With exceptions off, malformed text gives a discarded value, which is not an object and is
  // refused below as not relayed.
  const nlohmann::json parsed = nlohmann::json::parse(envelope, nullptr, false);
  // This test comes before the origin checks, so a marked envelope is refused even when it names
  // the trusted page.
  if (parsed.is_object() && parsed.value("foreignFrame", false) == true) {
    const auto text = [&](const char *key) {
      return parsed.contains(key) && parsed[key].is_string() ? parsed[key].get<std::string>()
                                                             : std::string();
    };
    return Refused{"untrusted source frame", text("origin"), text("type")};
  }
  if (!parsed.is_object() || !parsed.contains("href") || !parsed["href"].is_string() ||
      !parsed.contains("origin") || !parsed["origin"].is_string()) {
    return Refused{"not a relayed message", "", std::nullopt};
  }
  const std::string href = parsed["href"].get<std::string>();
  const std::string origin = parsed["origin"].get<std::string>();
  if (!isTrustedWebURL(href) || originOf(href) != originOf(origin + "/")) {
    return Refused{"untrusted origin", origin, std::nullopt};
  }
  // The page that sent it must be the one our last committed load shows.
  if (!isTrustedWebURL(committedURI) || originOf(*committedURI) != originOf(href)) {
    return Refused{"not the committed page", origin, std::nullopt};
  }
  // A message without a body is still accepted and yields JSON null.
  return Accepted{parsed.contains("body") ? parsed["body"] : nlohmann::json()};
}

} // namespace qm::PageMessageRelay
