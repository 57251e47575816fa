/*
 * Finds the server name in the first bytes of a TLS connection by stepping from one length field
 * to the next. recordStatus judges a single record header. parseSNI strips that header and hands
 * the rest to serverNameOfHello, which passes over the fixed fields and the extensions and leaves
 * the name list to serverNameIn. readClientHello first joins the payloads of consecutive handshake
 * records, then takes the same path. No state is kept between calls, so a caller passes all the
 * bytes gathered so far.
 */
#include "extension-support/TLSClientHelloParser.h"

#include "base/text/Utf8.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace qm::TLSClientHelloParser {

namespace {

constexpr std::uint8_t handshakeContentType = 22;
constexpr std::uint8_t clientHelloType = 1;
constexpr std::uint16_t serverNameExtension = 0;
constexpr std::uint8_t hostNameKind = 0;

// Big-endian; the caller must already know that at + 1 lies inside the span.
std::size_t be16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return (static_cast<std::size_t>(bytes[at]) << 8) | bytes[at + 1];
}

std::optional<std::string> hostNameFrom(std::span<const std::uint8_t> name) {
  const std::string_view text(reinterpret_cast<const char *>(name.data()), name.size());
  if (!utf8::isValid(text)) {
    return std::nullopt;
  }
  return std::string(text);
}

// The server_name extension's body lies at [x + 4, xEnd); its 2-byte list
// length is skipped, and the first host_name entry answers.
std::optional<std::string> serverNameIn(std::span<const std::uint8_t> bytes, std::size_t x,
                                        std::size_t xEnd) {
  // Counted from the extension's start: 4 bytes of type and length, then 2 of list length. Each
  // entry is a kind byte, a 2-byte length and the name.
  std::size_t r = x + 6;
  if (xEnd < r) {
    return std::nullopt;
  }
  while (r + 3 <= xEnd) {
    std::uint8_t kind = bytes[r];
    std::size_t rEnd = r + 3 + be16(bytes, r + 1);
    if (rEnd > xEnd) {
      return std::nullopt;
    }
    if (kind == hostNameKind) {
      return hostNameFrom(bytes.subspan(r + 3, rEnd - (r + 3)));
    }
    r = rEnd;
  }
  return std::nullopt;
}

} // namespace

TLSRecordStatus recordStatus(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  if (n == 0) {
    return TLSRecordStatus::needMoreHeader;
  }
  // Each byte is judged as soon as it is there, so a flow that is not TLS is turned down after one
  // or two bytes instead of waiting for five.
  if (bytes[0] != handshakeContentType) {
    return TLSRecordStatus::notTLSHandshake;
  }
  if (n == 1) {
    return TLSRecordStatus::needMoreHeader;
  }
  if (bytes[1] != 3) {
    return TLSRecordStatus::notTLSHandshake;
  }
  if (n <= 4) {
    return TLSRecordStatus::needMoreHeader;
  }
  return n >= 5 + be16(bytes, 3) ? TLSRecordStatus::completeRecord
                                 : TLSRecordStatus::incompleteRecord;
}

namespace {

std::size_t be24(std::span<const std::uint8_t> bytes, std::size_t at) {
  return (static_cast<std::size_t>(bytes[at]) << 16) | be16(bytes, at + 1);
}

// The server name of a ClientHello handshake message (from its 4-byte
// handshake header on).
std::optional<std::string> serverNameOfHello(std::span<const std::uint8_t> hello) {
  const std::size_t n = hello.size();
  // Handshake header (4), client version (2), random (32), session-id length (1).
  if (n < 4 || hello[0] != clientHelloType) {
    return std::nullopt;
  }
  if (n < 39) {
    return std::nullopt;
  }
  const std::size_t sessionIdLength = hello[38];
  if (n < sessionIdLength + 41) {
    return std::nullopt;
  }
  // With a 32-byte session id and 4 bytes of cipher suites, p = 32 + 41 + 4 = 77 is the
  // compression length, and one compression method puts the extensions length at q = 79.
  const std::size_t p = sessionIdLength + 41 + be16(hello, sessionIdLength + 39);
  if (n <= p) {
    return std::nullopt;
  }
  const std::size_t q = p + 1 + hello[p];
  if (n < q + 2) {
    return std::nullopt;
  }
  const std::size_t end = q + 2 + be16(hello, q);
  if (n < end) {
    return std::nullopt;
  }
  std::size_t x = q + 2;
  while (x + 4 <= end) {
    const std::size_t type = be16(hello, x);
    const std::size_t xEnd = x + 4 + be16(hello, x + 2);
    if (xEnd > end) {
      return std::nullopt;
    }
    if (type == serverNameExtension) {
      return serverNameIn(hello, x, xEnd);
    }
    x = xEnd;
  }
  return std::nullopt;
}

bool isHandshakeRecordHeader(std::span<const std::uint8_t> bytes, std::size_t at) {
  return bytes[at] == handshakeContentType && bytes[at + 1] == 3;
}

} // namespace

std::optional<std::string> parseSNI(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 5 || bytes[0] != handshakeContentType) {
    return std::nullopt;
  }
  return serverNameOfHello(bytes.subspan(5));
}

ClientHello readClientHello(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  // On this path recordStatus meets the same short or foreign header, so it can only answer
  // needMoreHeader or notTLSHandshake.
  if (n < 5 || !isHandshakeRecordHeader(bytes, 0)) {
    return {recordStatus(bytes), std::nullopt};
  }
  std::vector<std::uint8_t> message;
  message.reserve(n);
  for (std::size_t at = 0; at + 5 <= n && isHandshakeRecordHeader(bytes, at);) {
    const std::size_t length = be16(bytes, at + 3);
    // The loop condition at + 5 <= n keeps this subtraction from wrapping.
    const std::size_t present = std::min(length, n - (at + 5));
    message.insert(message.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at + 5),
                   bytes.begin() + static_cast<std::ptrdiff_t>(at + 5 + present));
    // The message's own length sits in its bytes 1 to 3, so it is unknown until 4 bytes are
    // joined, which may take several records.
    if (message.size() >= 4) {
      const std::size_t whole = 4 + be24(message, 1);
      if (message.size() >= whole) {
        // Cuts off a following handshake message that shares the record, so no length inside the
        // hello can reach into it.
        message.resize(whole);
        return {TLSRecordStatus::completeRecord, serverNameOfHello(message)};
      }
    }
    if (present < length) {
      break;
    }
    at += 5 + length;
  }
  return {TLSRecordStatus::incompleteRecord, std::nullopt};
}

} // namespace qm::TLSClientHelloParser
