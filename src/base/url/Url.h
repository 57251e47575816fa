#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// An absolute URL "scheme://[user@]host[:port][/path][?query][#fragment]".
// IPv6 hosts are kept without their brackets.
struct Url {
  std::string scheme; // lower-cased
  std::string host;   // as written; empty when the URL has none
  std::optional<std::uint16_t> port;
  std::string path; // "" or starting with "/"
  std::optional<std::string> query;

  // nullopt for text that is not an absolute URL of this form.
  static std::optional<Url> parse(std::string_view text);

  std::string hostLowercased() const;
  // The port, or the scheme's default (http 80, https 443; 0 when unknown).
  std::uint16_t effectivePort() const;
  bool isLoopbackHost() const; // "localhost", 127.0.0.0/8, ::1
  std::string toString() const;
};

} // namespace qm
