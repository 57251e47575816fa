#pragma once

#include "base/json/Json.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::NativeMessaging {

// A browser's native-messaging frame: a 4-byte little-endian length, then a
// JSON object of that many bytes.
inline constexpr std::uint32_t maxInboundBody = 999'999;
// Browsers drop a host message larger than this, so none is ever sent.
inline constexpr std::size_t maxOutboundBody = 1024 * 1024;

// The body length a header announces, when the host accepts it (1 to
// maxInboundBody); nullopt ends the input.
std::optional<std::uint32_t> acceptedLength(const unsigned char header[4]);

// Length prefix and body, ready for one write.
std::string frame(std::string_view body);

// Reads exactly `count` bytes, across short reads; EINTR is retried and a
// non-blocking descriptor is waited on. nullopt at end of input or an error.
std::optional<std::string> readExactly(int fd, std::size_t count);

// The next body from `fd`; nullopt when the input ended, a header or body was
// cut short, or the length is outside 1 to maxInboundBody.
std::optional<std::string> readFrame(int fd);

// The request of one body: a JSON object with a string "type"; nullopt for
// anything else, which the host ignores.
std::optional<json::Json> parseRequest(std::string_view body);

// Untrusted text for a log line: quoted, backslash and quote escaped, every
// scalar outside printable ASCII written as \u{HEX}; at most `maxBytes` of
// source UTF-8 are taken, whole scalars only.
std::string boundedEscaped(std::string_view text, std::size_t maxBytes);

} // namespace qm::NativeMessaging
