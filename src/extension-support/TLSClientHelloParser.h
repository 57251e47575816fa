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
// there is none or it is not valid UTF-8. Reads the first record only.
std::optional<std::string> parseSNI(std::span<const std::uint8_t> bytes);

// The ClientHello as a server reads it: its handshake message joined from
// every handshake record it is split over. `status` is what recordStatus
// would say of the ClientHello sent in one record: completeRecord once the
// whole message is among the bytes (and only then is its server name read),
// incompleteRecord while a part is still to come, however many records have
// ended. A handshake broken off by a record of another type never becomes
// whole.
struct ClientHello {
  TLSRecordStatus status = TLSRecordStatus::needMoreHeader;
  std::optional<std::string> serverName;

  bool operator==(const ClientHello &) const = default;
};
ClientHello readClientHello(std::span<const std::uint8_t> bytes);

} // namespace TLSClientHelloParser
} // namespace qm
