/*
 * Splits an absolute URL into its parts, refusing doubtful text instead of repairing it, and
 * answers questions about the result. Parsing narrows one view from the outside in: control bytes,
 * scheme, fragment, authority, user information, host and port, then path and query. Each cut
 * relies on the ones before it, so their order matters. The scheme is lower-cased once while the
 * host keeps its spelling, and the loopback test lower-cases its own copy. toString joins the
 * parts again, without user information or fragment.
 */
#include "base/url/Url.h"

#include "base/text/AsciiCase.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>

namespace qm {

namespace {

using text::asciiLowercased;

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Registered-name characters (unreserved, percent escapes, sub-delimiters).
// Anything else, such as a backslash, is refused rather than read the way
// one browser or another might.
bool isHostChar(char c) {
  // strchr also matches the terminating NUL, so this relies on parse having refused control bytes
  // first.
  return isAlpha(c) || isDigit(c) || std::strchr("-._~%!$&'()*+,;=", c) != nullptr;
}

bool isIPv6(const std::string &text) {
  in6_addr address{};
  return inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

std::optional<std::uint16_t> parsePort(std::string_view text) {
  // Five digits at most keep the sum within 99999, so it cannot overflow before the range check.
  // Leading zeros pass: "00080" is 80.
  if (text.empty() || text.size() > 5) {
    return std::nullopt;
  }
  unsigned value = 0;
  for (char c : text) {
    if (!isDigit(c)) {
      return std::nullopt;
    }
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

} // namespace

std::optional<Url> Url::parse(std::string_view text) {
  for (char c : text) {
    // Plain char may be signed; without the cast, bytes from 0x80 up would be negative and refused
    // as control characters.
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) {
      return std::nullopt;
    }
  }
  auto separator = text.find("://");
  if (separator == std::string_view::npos || separator == 0 || !isAlpha(text[0])) {
    return std::nullopt;
  }
  Url url;
  for (char c : text.substr(0, separator)) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') {
      return std::nullopt;
    }
  }
  url.scheme = asciiLowercased(text.substr(0, separator));

  std::string_view rest = text.substr(separator + 3);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    rest = rest.substr(0, hash);
  }
  auto authorityEnd = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authorityEnd);
  rest = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);

  // The last '@' ends the user information. An earlier one stays in the checked part and is
  // refused, since '@' is no host character.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    // The user information is dropped, but checked like the host so that
    // text such as "a\\@b" cannot name one host here and another elsewhere.
    for (char c : authority.substr(0, at)) {
      if (!isHostChar(c) && c != ':') {
        return std::nullopt;
      }
    }
    authority = authority.substr(at + 1);
  }
  std::string_view portText;
  bool hasPort = false;
  // Brackets are handled before looking for a port, because the address has colons of its own. In
  // "[::1]:8080" close is 4, the host "::1" and the rest ":8080".
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) {
      return std::nullopt;
    }
    url.host = std::string(authority.substr(1, close - 1));
    if (!isIPv6(url.host)) {
      return std::nullopt;
    }
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        return std::nullopt;
      }
      hasPort = true;
      portText = after.substr(1);
    }
  } else {
    // Cutting at the first colon leaves "80:80" as the port of "host:80:80", which parsePort
    // refuses.
    auto colon = authority.find(':');
    if (colon != std::string_view::npos) {
      hasPort = true;
      portText = authority.substr(colon + 1);
      authority = authority.substr(0, colon);
    }
    for (char c : authority) {
      if (!isHostChar(c)) {
        return std::nullopt;
      }
    }
    url.host = std::string(authority);
  }
  // A colon with nothing after it is an error, not a missing port; hasPort keeps the two apart.
  if (hasPort) {
    url.port = parsePort(portText);
    if (!url.port) {
      return std::nullopt;
    }
  }

  auto question = rest.find('?');
  url.path = std::string(rest.substr(0, question));
  if (question != std::string_view::npos) {
    url.query = std::string(rest.substr(question + 1));
  }
  return url;
}

std::string Url::hostLowercased() const { return asciiLowercased(host); }

std::uint16_t Url::effectivePort() const {
  // A written port wins even when it is 0, which then looks the same as an unknown scheme.
  if (port) {
    return *port;
  }
  if (scheme == "http") {
    return 80;
  }
  if (scheme == "https") {
    return 443;
  }
  return 0;
}

bool Url::isLoopbackHost() const {
  const std::string name = hostLowercased();
  if (name == "localhost") {
    return true;
  }
  in_addr v4{};
  if (inet_pton(AF_INET, name.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  // Comparing the binary form makes every spelling of ::1 equal, such as 0:0:0:0:0:0:0:1.
  return inet_pton(AF_INET6, name.c_str(), &v6) == 1 &&
         std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
}

std::string Url::toString() const {
  std::string text = scheme + "://";
  // parse lets a colon into the host only for IPv6, whose brackets must return or the text would
  // read as host and port.
  if (host.find(':') != std::string::npos) {
    text += "[" + host + "]";
  } else {
    text += host;
  }
  if (port) {
    text += ":" + std::to_string(*port);
  }
  text += path;
  if (query) {
    text += "?" + *query;
  }
  return text;
}

} // namespace qm
