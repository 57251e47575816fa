/*
 * Builds and reads length-prefixed messages, picks out the valid requests and renders text for
 * logs. Reading a frame takes two exact reads with the length check between them, so the body's
 * buffer is allocated only after its size has passed the limit. Parsing is a separate step on a
 * finished body, so a malformed request does not disturb the position in the stream.
 */
#include "extension-support/NativeMessaging.h"

#include "base/text/Utf8.h"

#include <cerrno>
#include <cstdio>
#include <poll.h>
#include <unistd.h>

namespace qm::NativeMessaging {

// The bytes are widened before shifting so that the top one cannot run into a sign bit. E8 03 00
// 00 gives 232 + 3 * 256 = 1000.
std::optional<std::uint32_t> acceptedLength(const unsigned char header[4]) {
  const std::uint32_t length =
      static_cast<std::uint32_t>(header[0]) | static_cast<std::uint32_t>(header[1]) << 8 |
      static_cast<std::uint32_t>(header[2]) << 16 | static_cast<std::uint32_t>(header[3]) << 24;
  if (length == 0 || length > maxInboundBody) {
    return std::nullopt;
  }
  return length;
}

// The body's size is not checked against maxOutboundBody here; that is up to the caller.
std::string frame(std::string_view body) {
  const auto length = static_cast<std::uint32_t>(body.size());
  std::string bytes;
  bytes.reserve(4 + body.size());
  for (int shift = 0; shift < 32; shift += 8) {
    bytes.push_back(static_cast<char>((length >> shift) & 0xff));
  }
  bytes.append(body);
  return bytes;
}

std::optional<std::string> readExactly(int fd, std::size_t count) {
  std::string bytes(count, '\0');
  std::size_t done = 0;
  while (done < count) {
    const ssize_t got = ::read(fd, bytes.data() + done, count - done);
    if (got > 0) {
      done += static_cast<std::size_t>(got);
    } else if (got == 0) {
      // Bytes already read are dropped: 3 of 10 followed by end of input is a failure, not a short
      // result.
      return std::nullopt;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Waits without a time limit. The result can be ignored because the next read reports
      // whatever state the descriptor is in.
      pollfd readable{fd, POLLIN, 0};
      (void)::poll(&readable, 1, -1);
    } else {
      return std::nullopt;
    }
  }
  return bytes;
}

std::optional<std::string> readFrame(int fd) {
  auto header = readExactly(fd, 4);
  if (!header) {
    return std::nullopt;
  }
  const auto length = acceptedLength(reinterpret_cast<const unsigned char *>(header->data()));
  // A refused length leaves its body unread, so the next read would not start at a header; the
  // caller has to stop here.
  if (!length) {
    return std::nullopt;
  }
  return readExactly(fd, *length);
}

std::optional<json::Json> parseRequest(std::string_view body) {
  auto value = json::parse(body);
  if (!value || !value->is_object()) {
    return std::nullopt;
  }
  const auto type = value->find("type");
  if (type == value->end() || !type->is_string()) {
    return std::nullopt;
  }
  return value;
}

std::string boundedEscaped(std::string_view text, std::size_t maxBytes) {
  std::string out = "\"";
  std::size_t taken = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t width = utf8::leadingCharacterLength(text.substr(at));
    // A byte that starts no character stands for the replacement character.
    std::uint32_t scalar = 0xFFFD;
    // A bad byte is consumed alone, which keeps the loop moving and resumes decoding at the next
    // byte.
    if (width == 0) {
      width = 1;
    } else {
      scalar = utf8::scalarOf(text.substr(at, width));
    }
    if (taken + width > maxBytes) {
      break;
    }
    taken += width;
    at += width;
    if (scalar == '\\') {
      out += "\\\\";
    } else if (scalar == '"') {
      // The upper bound of 126 also escapes DEL (127).
      out += "\\\"";
    } else if (scalar < 32 || scalar > 126) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "\\u{%X}", scalar);
      out += hex;
    } else {
      out.push_back(static_cast<char>(scalar));
    }
  }
  out += '"';
  return out;
}

} // namespace qm::NativeMessaging
