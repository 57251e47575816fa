/*
 * Decodes DNS replies from raw network bytes and judges whether one answers a given query.
 * parseMessage turns the header, questions and answers into records, reading names with
 * decodeName; validateMessage then compares the result with the query, follows the CNAME chain and
 * collects addresses. Names are made canonical before they are stored or compared, so plain string
 * equality is enough. Bytes that end too early or hold a malformed name reject the whole message,
 * never yielding a partial one.
 */
#include "base/dns/DnsMessage.h"

#include "base/text/Utf8.h"

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unordered_set>

namespace qm::dns {
namespace {

// Network byte order: 0x01 0x2C gives 300. Nothing is checked here, so the caller must know that
// both bytes exist.
std::uint16_t readUInt16(ByteView bytes, std::size_t offset) {
  return static_cast<std::uint16_t>((bytes[offset] << 8) | bytes[offset + 1]);
}

// Each byte is widened before the shift, since a value of 0x80 or more shifted by 24 would not fit
// a signed int. The caller checks the bounds.
std::uint32_t readUInt32(ByteView bytes, std::size_t offset) {
  return (static_cast<std::uint32_t>(bytes[offset]) << 24) |
         (static_cast<std::uint32_t>(bytes[offset + 1]) << 16) |
         (static_cast<std::uint32_t>(bytes[offset + 2]) << 8) |
         static_cast<std::uint32_t>(bytes[offset + 3]);
}

} // namespace

// Touches only A to Z, whatever the locale, so other bytes pass unchanged. "Example.COM." becomes
// "example.com", and "." becomes the empty string.
std::string canonicalName(std::string_view name) {
  std::string out(name);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
  });
  if (!out.empty() && out.back() == '.') {
    out.pop_back();
  }
  return out;
}

// Returns the name and the offset just past it where it was first met, not where a pointer led.
// With "www" at offset 30 followed by 0xC0 0x0C at 34, reading goes on at 12, but the returned
// offset is 36.
std::optional<std::pair<std::string, std::size_t>> decodeName(ByteView message,
                                                              std::size_t offset) {
  std::string name;
  std::size_t position = offset;
  std::optional<std::size_t> afterFirstPointer;
  std::size_t encodedLength = 0;
  int jumps = 0;
  for (;;) {
    if (position >= message.size()) {
      return std::nullopt;
    }
    const std::uint8_t byte = message[position];
    if (byte == 0) {
      return std::make_pair(std::move(name), afterFirstPointer.value_or(position + 1));
    }
    // The top two bits choose the form: 00 is a label whose length is the byte itself, at most 63,
    // and 11 is a pointer; the other two are refused.
    switch (byte & 0xC0) {
    case 0x00: {
      const std::size_t length = byte;
      if (position + 1 + length > message.size()) {
        return std::nullopt;
      }
      // Counts bytes as encoded, length byte included, because the decoded text can grow when
      // ill-formed sequences are replaced.
      encodedLength += length + 1;
      if (encodedLength > kMaxNameLength) {
        return std::nullopt;
      }
      if (!name.empty()) {
        name += '.';
      }
      // Label bytes as UTF-8 text; ill-formed sequences become U+FFFD.
      name += utf8::withReplacements(
          std::string_view(reinterpret_cast<const char *>(message.data() + position + 1), length));
      position += 1 + length;
      break;
    }
    case 0xC0: {
      if (position + 1 >= message.size()) {
        return std::nullopt;
      }
      // The low 14 bits are an offset from the start of the message: 0xC0 0x0C points to 12, the
      // first byte after the header.
      const std::size_t target =
          (static_cast<std::size_t>(byte & 0x3F) << 8) | message[position + 1];
      if (target >= message.size()) {
        return std::nullopt;
      }
      // A pointer can lead back to itself without adding a label, so the length limit would not
      // stop such a cycle; this count does.
      if (++jumps > kMaxPointerJumps) {
        return std::nullopt;
      }
      // Only the first pointer ends the name in its original place; later ones are met elsewhere
      // in the message.
      if (!afterFirstPointer) {
        afterFirstPointer = position + 2;
      }
      position = target;
      break;
    }
    default:
      return std::nullopt;
    }
  }
}

std::optional<std::string> ipv4String(ByteView bytes) {
  // inet_ntop takes no input length and reads four bytes for AF_INET, so the size must be settled
  // first.
  if (bytes.size() != 4) {
    return std::nullopt;
  }
  char text[INET_ADDRSTRLEN];
  if (::inet_ntop(AF_INET, bytes.data(), text, sizeof text) == nullptr) {
    return std::nullopt;
  }
  return std::string(text);
}

std::optional<std::string> ipv6String(ByteView bytes) {
  if (bytes.size() != 16) {
    return std::nullopt;
  }
  char text[INET6_ADDRSTRLEN];
  if (::inet_ntop(AF_INET6, bytes.data(), text, sizeof text) == nullptr) {
    return std::nullopt;
  }
  return std::string(text);
}

std::optional<Message> parseMessage(ByteView message) {
  if (message.size() < kHeaderLength) {
    return std::nullopt;
  }
  Message out;
  out.id = readUInt16(message, 0);
  // Flag bytes 0x81 0x83, for example, give qr true, opcode 0, tc false and rcode 3.
  out.qr = (message[2] & 0x80) != 0;
  out.opcode = static_cast<std::uint8_t>((message[2] >> 3) & 0x0F);
  out.tc = (message[2] & 0x02) != 0;
  out.rcode = static_cast<std::uint8_t>(message[3] & 0x0F);
  const std::uint16_t questionCount = readUInt16(message, 4);
  const std::uint16_t answerCount = readUInt16(message, 6);

  std::size_t offset = kHeaderLength;
  // The count comes from the sender, but each question uses at least five bytes, so a false count
  // runs into the end of the message and is rejected.
  for (std::uint16_t i = 0; i < questionCount; ++i) {
    auto decoded = decodeName(message, offset);
    if (!decoded) {
      return std::nullopt;
    }
    offset = decoded->second;
    if (offset + 4 > message.size()) {
      return std::nullopt;
    }
    out.questions.push_back({canonicalName(decoded->first), readUInt16(message, offset),
                             readUInt16(message, offset + 2)});
    offset += 4;
  }
  for (std::uint16_t i = 0; i < answerCount; ++i) {
    auto decoded = decodeName(message, offset);
    if (!decoded) {
      return std::nullopt;
    }
    offset = decoded->second;
    // Ten fixed bytes follow the owner: type, class, four of TTL, and the data length.
    if (offset + 10 > message.size()) {
      return std::nullopt;
    }
    Record record;
    record.owner = canonicalName(decoded->first);
    record.type = readUInt16(message, offset);
    record.rclass = readUInt16(message, offset + 2);
    record.ttl = readUInt32(message, offset + 4);
    const std::size_t dataLength = readUInt16(message, offset + 8);
    offset += 10;
    if (offset + dataLength > message.size()) {
      return std::nullopt;
    }
    const ByteView data = message.subspan(offset, dataLength);
    // An address record of the wrong length is kept without a value instead of failing the
    // message.
    if (record.type == kTypeA && dataLength == 4) {
      record.value = ipv4String(data);
    } else if (record.type == kTypeAAAA && dataLength == 16) {
      record.value = ipv6String(data);
    } else if (record.type == kTypeCNAME) {
      // The target may use compression pointers into the whole message, but
      // must end exactly where the record data ends.
      if (dataLength == 0) {
        return std::nullopt;
      }
      auto target = decodeName(message, offset);
      if (!target || target->second != offset + dataLength) {
        return std::nullopt;
      }
      record.value = canonicalName(target->first);
    }
    out.answers.push_back(std::move(record));
    // Advances by the stated length whatever the type, so records of unknown types are stepped
    // over.
    offset += dataLength;
  }
  return out;
}

Validated validateMessage(ByteView reply, std::uint16_t id, std::string_view name,
                          std::uint16_t type) {
  const auto message = parseMessage(reply);
  if (!message) {
    return Validated::invalid();
  }
  const std::string queried = canonicalName(name);
  // The reply must carry the query's id, be a response to a standard query, and repeat exactly one
  // question, which is compared next.
  if (message->id != id || !message->qr || message->opcode != 0 || message->questions.size() != 1) {
    return Validated::invalid();
  }
  const Question &question = message->questions.front();
  if (question.name != queried || question.type != type || question.qclass != kClassIN) {
    return Validated::invalid();
  }
  // Tested after the id and question, so only a reply to this query can report truncation, and
  // before the rcode, which then does not matter.
  if (message->tc) {
    return Validated::truncated();
  }
  // Code 3 means the name does not exist; it still counts as an answer and is flagged by nxdomain.
  if (message->rcode != 0 && message->rcode != 3) {
    return Validated::invalid();
  }

  Validated out;
  out.kind = Validated::Kind::answer;
  out.nxdomain = message->rcode == 3;
  out.chain = {queried};
  std::string current = queried;
  // The test is for presence, not value, so a TTL of 0 is kept as the minimum.
  auto lowerTtl = [&out](std::uint32_t ttl) { out.ttl = out.ttl ? std::min(*out.ttl, ttl) : ttl; };
  // Searches the whole list again for each hop, so the CNAME records may come in any order.
  for (;;) {
    const auto cname = std::find_if(
        message->answers.begin(), message->answers.end(), [&current](const Record &record) {
          return record.type == kTypeCNAME && record.rclass == kClassIN && record.owner == current;
        });
    if (cname == message->answers.end() || !cname->value) {
      break;
    }
    const std::string &target = *cname->value;
    // An eighth hop is accepted and a ninth is not; a target already on the chain is a loop.
    if (std::find(out.chain.begin(), out.chain.end(), target) != out.chain.end() ||
        out.hops >= kMaxCnameHops) {
      return Validated::invalid();
    }
    out.chain.push_back(target);
    current = target;
    ++out.hops;
    lowerTtl(cname->ttl);
  }
  out.finalName = current;

  // A set, not a search of the list: an answer may hold thousands of records.
  std::unordered_set<std::string> seen;
  for (const Record &record : message->answers) {
    if (record.type != type || record.rclass != kClassIN || !record.value ||
        std::find(out.chain.begin(), out.chain.end(), record.owner) == out.chain.end()) {
      continue;
    }
    // A repeated address is skipped along with its TTL.
    if (seen.insert(*record.value).second) {
      out.addresses.push_back(*record.value);
      lowerTtl(record.ttl);
    }
  }
  // Still an answer when no address was found; callers see an empty list.
  return out;
}

} // namespace qm::dns
