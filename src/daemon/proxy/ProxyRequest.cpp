/*
 * Turns the first bytes of a proxy connection into a method, a target and an optional password.
 * readRequestHead gathers bytes through the HeadReadIO callbacks until the blank line, then gives
 * what precedes it to parseHead and passes on what follows as leftover. Failures come back as
 * nullopt and no descriptor is closed here, so the caller keeps ownership. The port rules live in
 * parsePort, which both endpoint and splitHostPort use.
 */
#include "daemon/proxy/ProxyRequest.h"

#include "base/crypto/Base64.h"
#include "base/text/AsciiCase.h"
#include "base/text/Utf8.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qm::ProxyRequest {

namespace {

// Its length is written out below as the 4 skipped after a match and the 3 bytes scanned again, so
// these change together.
constexpr std::string_view kHeadEnd = "\r\n\r\n";

// Gives at least one line, even for empty text, which lets parseHead take the front unchecked. The
// lines are views into `text` and must not outlive it.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (;;) {
    const auto end = text.find("\r\n");
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) {
      return lines;
    }
    text.remove_prefix(end + 2);
  }
}

// The next word of a line split on single spaces, empty pieces skipped.
std::string_view nextWord(std::string_view &line) {
  const auto start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  // With no further space `find` gives npos, which is cut to the line's length so that
  // remove_prefix stays in range.
  const auto end = std::min(line.find(' '), line.size());
  const auto word = line.substr(0, end);
  line.remove_prefix(end);
  return word;
}

// The password of a Basic credential, or nullopt when the value is not one.
std::optional<std::string> basicPassword(std::string_view value) {
  constexpr std::string_view scheme = "basic ";
  // The scheme includes its space, so "Basic" alone does not match; substr copes with a shorter
  // value.
  if (!text::asciiLowercased(value.substr(0, scheme.size())).starts_with(scheme)) {
    return std::nullopt;
  }
  const auto decoded = crypto::base64Decode(utf8::trimBlanks(value.substr(scheme.size())));
  if (!decoded || !utf8::isValid(*decoded)) {
    return std::nullopt;
  }
  // Only the first colon separates: "user:pa:ss" gives "pa:ss", and ":" gives an empty password,
  // which is not the same as nullopt.
  const auto colon = decoded->find(':');
  if (colon == std::string::npos) {
    return std::nullopt;
  }
  return decoded->substr(colon + 1);
}

} // namespace

HeadReadIO HeadReadIO::system() {
  HeadReadIO io;
  // A steady clock, so setting the system time cannot move the deadline.
  io.nowSeconds = [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  io.waitForInput = [](int fd, int timeoutMs) {
    pollfd entry{fd, POLLIN, 0};
    const int rc = ::poll(&entry, 1, timeoutMs);
    // The events are not looked at: a hang-up or socket error also counts as ready, and the read
    // that follows reports it.
    if (rc > 0) {
      return Wait::ready;
    }
    if (rc == 0) {
      return Wait::timedOut;
    }
    return errno == EINTR ? Wait::interrupted : Wait::failed;
  };
  io.read = [](int fd, std::uint8_t *buffer, std::size_t capacity) {
    return static_cast<long>(::read(fd, buffer, capacity));
  };
  return io;
}

std::optional<RequestHead> readRequestHead(int fd, const HeadReadIO &io, double timeoutSeconds) {
  // Fixed once for the whole head, so a peer sending a byte at a time gains no extra time.
  const double deadline = io.nowSeconds() + timeoutSeconds;
  Bytes buffer;
  std::size_t scanned = 0;
  std::uint8_t chunk[kReadChunk];
  // Checked before the scan: 8192 bytes are still searched, while 8193 are refused even if the
  // last read completed the head. Bytes after the blank line count too.
  while (buffer.size() <= kHeadCap) {
    // Earlier bytes held no terminator, so the scan resumes three bytes back.
    const auto from = buffer.begin() + static_cast<std::ptrdiff_t>(scanned);
    const auto found = std::search(from, buffer.end(), kHeadEnd.begin(), kHeadEnd.end());
    if (found != buffer.end()) {
      return parseHead(std::span(buffer.begin(), found), Bytes(found + 4, buffer.end()));
    }
    // A buffer ending in CR LF CR is scanned again from that first CR, so a lone LF in the next
    // read completes the match. An index is kept because the insert below may invalidate
    // iterators.
    scanned = buffer.size() < 3 ? 0 : buffer.size() - 3;

    const double left = deadline - io.nowSeconds();
    if (left <= 0) {
      return std::nullopt;
    }
    const double leftMs = std::floor(left * 1000);
    // Converting a double beyond the range of int is undefined, so long waits are capped first.
    const int timeoutMs = leftMs > INT_MAX ? INT_MAX : static_cast<int>(leftMs);
    switch (io.waitForInput(fd, timeoutMs)) {
    case HeadReadIO::Wait::ready:
      break;
    case HeadReadIO::Wait::interrupted:
      // Continues the outer loop, which works out the remaining time anew.
      continue;
    case HeadReadIO::Wait::timedOut:
    case HeadReadIO::Wait::failed:
      return std::nullopt;
    }
    const long got = io.read(fd, chunk, sizeof chunk);
    if (got <= 0) {
      return std::nullopt;
    }
    buffer.insert(buffer.end(), chunk, chunk + got);
  }
  return std::nullopt;
}

std::optional<RequestHead> parseHead(std::span<const std::uint8_t> head, Bytes leftover) {
  const std::string_view bytes(reinterpret_cast<const char *>(head.data()), head.size());
  // Bytes that are not valid UTF-8 are read as Latin-1, so 0xE9 becomes 0xC3 0xA9. The lines below
  // are views into this copy.
  const std::string text = utf8::isValid(bytes) ? std::string(bytes) : utf8::fromLatin1(bytes);
  const auto lines = splitLines(text);

  std::string_view requestLine = lines.front();
  // The split removed every CR LF pair, so any CR or LF left here stands alone.
  if (requestLine.find_first_of("\r\n") != std::string_view::npos) {
    return std::nullopt;
  }
  const auto method = nextWord(requestLine);
  const auto target = nextWord(requestLine);
  if (method.empty() || target.empty()) {
    return std::nullopt;
  }

  std::optional<std::string> credential;
  // Starts at 1 to pass over the request line, whose target may hold a colon.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto line = lines[i];
    const auto colon = line.find(':');
    if (colon == std::string_view::npos ||
        text::asciiLowercased(utf8::trimBlanks(line.substr(0, colon))) != "proxy-authorization") {
      continue;
    }
    // Every such header replaces what the ones before it gave.
    credential = basicPassword(utf8::trimBlanks(line.substr(colon + 1)));
  }
  return RequestHead{std::string(method), std::string(target), std::move(credential),
                     std::move(leftover)};
}

std::optional<std::pair<std::string, std::uint16_t>> endpoint(int fd, bool peer) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  auto *raw = reinterpret_cast<sockaddr *>(&address);
  if ((peer ? ::getpeername(fd, raw, &length) : ::getsockname(fd, raw, &length)) != 0) {
    return std::nullopt;
  }
  char host[1025];
  char service[32];
  if (::getnameinfo(raw, length, host, sizeof host, service, sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return std::nullopt;
  }
  // The service is asked for in numeric form, so it can be parsed as a port.
  const auto port = parsePort(service);
  if (!port) {
    return std::nullopt;
  }
  return std::make_pair(std::string(host), *port);
}

std::pair<std::string, std::uint16_t> splitHostPort(std::string_view target) {
  // The last colon decides, so "[::1]:22" gives "[::1]" with its brackets and 22, and a bare "::1"
  // gives ":" and 1.
  const auto colon = target.rfind(':');
  if (colon != std::string_view::npos) {
    if (const auto port = parsePort(target.substr(colon + 1))) {
      return {std::string(target.substr(0, colon)), *port};
    }
  }
  return {std::string(target), kDefaultPort};
}

std::optional<std::uint16_t> parsePort(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Tested after each digit, so `value` is at most 65535 before the next multiplication and a
    // long run of digits cannot overflow it. Leading zeros and port 0 pass.
    if (value > 0xFFFF) {
      return std::nullopt;
    }
  }
  return static_cast<std::uint16_t>(value);
}

} // namespace qm::ProxyRequest
