#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::dns {

// The DNS reply decoder every program shares: the daemon's own resolver
// validates the replies to its queries with it, and the content filter learns
// host names from the replies this machine receives. Replies come from the
// network, so every length and pointer is checked against the bytes before it
// is followed, and the work per message is bounded.

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeAAAA = 28;
inline constexpr std::uint16_t kTypeCNAME = 5;
inline constexpr std::uint16_t kClassIN = 1;
inline constexpr std::size_t kHeaderLength = 12;
inline constexpr std::size_t kMaxLabelLength = 63;
inline constexpr std::size_t kMaxNameLength = 255;
inline constexpr int kMaxCnameHops = 8;
inline constexpr int kMaxPointerJumps = 64;

// One parsed answer record; names are canonical.
struct Record {
  std::string owner;
  std::uint16_t type = 0;
  std::uint16_t rclass = 0;
  // The address of A/AAAA, the target of CNAME; absent otherwise.
  std::optional<std::string> value;
  std::uint32_t ttl = 0;
};

struct Question {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t qclass = 0;
};

// A parsed reply. The authority and additional sections are not read.
struct Message {
  std::uint16_t id = 0;
  bool qr = false;
  std::uint8_t opcode = 0;
  bool tc = false;
  std::uint8_t rcode = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
};

// The verdict on one reply.
struct Validated {
  enum class Kind { answer, truncated, invalid };
  Kind kind = Kind::invalid;
  std::vector<std::string> addresses;
  bool nxdomain = false;
  std::string finalName;
  int hops = 0;
  // Starts with the queried name.
  std::vector<std::string> chain;
  std::optional<std::uint32_t> ttl;

  static Validated truncated() { return {Kind::truncated, {}, false, {}, 0, {}, std::nullopt}; }
  static Validated invalid() { return {}; }
};

// Lower case (ASCII), one trailing "." removed.
std::string canonicalName(std::string_view name);

std::optional<std::pair<std::string, std::size_t>> decodeName(ByteView message, std::size_t offset);
std::optional<std::string> ipv4String(ByteView bytes);
std::optional<std::string> ipv6String(ByteView bytes);
std::optional<Message> parseMessage(ByteView message);

// The reply to the query (id, name, type): the CNAME chain from the name is
// followed (loops and chains past kMaxCnameHops are invalid) and the addresses
// of the type owned by a name on the chain are collected, each once; the TTL
// is the smallest over the chain and those addresses.
Validated validateMessage(ByteView reply, std::uint16_t id, std::string_view name,
                          std::uint16_t type);

} // namespace qm::dns
