#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace qm {

// How far the first outbound bytes of a flow hold a TLS handshake record.
enum class TLSRecordStatus { notTLSHandshake, needMoreHeader, incompleteRecord, completeRecord };

// Reads the server name from the first bytes a client sends. The bytes come
// from any process on the machine: every offset is checked against the bytes
// given before it is read, and anything malformed, cut short or with lengths
// that run past the data gives no answer.
namespace TLSClientHelloParser {

TLSRecordStatus recordStatus(std::span<const std::uint8_t> bytes);

// The host_name of the server_name extension of a ClientHello whose extension
// block lies wholly within `bytes`, as sent (not lower-cased); nullopt when
// there is none or it is not valid UTF-8.
std::optional<std::string> parseSNI(std::span<const std::uint8_t> bytes);

} // namespace TLSClientHelloParser
} // namespace qm
