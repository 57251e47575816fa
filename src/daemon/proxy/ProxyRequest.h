#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Reading and parsing one request head of a metered-proxy connection, and the
// two socket facts the proxy needs about a connection and a CONNECT target.
namespace qm::ProxyRequest {

using Bytes = std::vector<std::uint8_t>;

struct RequestHead {
  // The first two words of the request line, as sent.
  std::string method;
  std::string target;
  // The password half of the last usable Basic proxy credential.
  std::optional<std::string> proxyAuthCredential;
  // Bytes that arrived after the blank line in the same reads.
  Bytes leftover;

  bool operator==(const RequestHead &) const = default;
};

constexpr std::size_t kReadChunk = 4096;
constexpr std::size_t kHeadCap = 8192;
constexpr double kHeadReadTimeoutSeconds = 30;
constexpr std::uint16_t kDefaultPort = 443;

// What readRequestHead needs of the socket and the clock, so tests can
// deliver pieces at chosen virtual times.
struct HeadReadIO {
  enum class Wait { ready, timedOut, interrupted, failed };

  // Seconds on the uptime clock.
  std::function<double()> nowSeconds;
  // Waits up to `timeoutMs` for input on the socket.
  std::function<Wait(int fd, int timeoutMs)> waitForInput;
  // Reads up to `capacity` bytes; 0 at end of stream, negative on error.
  std::function<long(int fd, std::uint8_t *buffer, std::size_t capacity)> read;

  // poll(2) and read(2) on the real socket, timed on the uptime clock.
  static HeadReadIO system();
};

// Collects bytes up to the first CR LF CR LF within `timeoutSeconds` and at
// most kHeadCap bytes, then parses them. nullopt on a time-out, end of
// stream, read error, oversized or unparsable head.
std::optional<RequestHead> readRequestHead(int fd, const HeadReadIO &io,
                                           double timeoutSeconds = kHeadReadTimeoutSeconds);

// `head` excludes the CR LF CR LF. nullopt when the bytes are neither UTF-8
// nor Latin-1 text, when the request line has fewer than two words, or when
// it holds a bare CR or LF (such a line is never well formed, and its words
// would otherwise carry line breaks into the proxy's log lines).
std::optional<RequestHead> parseHead(std::span<const std::uint8_t> head, Bytes leftover);

// The numeric address and port of the socket's peer (`peer` true) or of its
// local side.
std::optional<std::pair<std::string, std::uint16_t>> endpoint(int fd, bool peer);

// The host and port to dial for a CONNECT target: the text after the last
// ":" when it is a port number, else kDefaultPort and the whole target.
std::pair<std::string, std::uint16_t> splitHostPort(std::string_view target);

// Decimal digits only, at most 65535.
std::optional<std::uint16_t> parsePort(std::string_view text);

} // namespace qm::ProxyRequest
