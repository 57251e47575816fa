/*
 * Builds the bytes of a DNS query: buildQuery writes the header, then the name from encodeName,
 * the type and the class, with numbers in network byte order.
 */
#include "base/dns/DnsQuery.h"

namespace qm::dns {

void appendUInt16(Bytes &bytes, std::uint16_t value) {
  bytes.push_back(static_cast<std::uint8_t>(value >> 8));
  bytes.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

std::optional<Bytes> encodeName(std::string_view name) {
  // Removes one dot only, so "a.." still ends in an empty label and is refused.
  if (!name.empty() && name.back() == '.') {
    name.remove_suffix(1);
  }
  if (name.empty()) {
    return std::nullopt;
  }
  // Each label follows its length byte: "a.bc" becomes 1 a 2 b c 0.
  Bytes out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = name.find('.', start);
    const std::string_view label =
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty label would write the zero that ends a name.
    if (label.empty() || label.size() > kMaxLabelLength) {
      return std::nullopt;
    }
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) {
      break;
    }
    start = dot + 1;
  }
  out.push_back(0);
  if (out.size() > kMaxNameLength) {
    return std::nullopt;
  }
  return out;
}

std::optional<Bytes> buildQuery(std::uint16_t id, std::string_view name, std::uint16_t type) {
  auto encoded = encodeName(name);
  if (!encoded) {
    return std::nullopt;
  }
  Bytes query;
  query.reserve(kHeaderLength + encoded->size() + 4);
  appendUInt16(query, id);
  appendUInt16(query, 0x0100);
  // One question, then zero answer, authority and additional records.
  appendUInt16(query, 1);
  appendUInt16(query, 0);
  appendUInt16(query, 0);
  appendUInt16(query, 0);
  query.insert(query.end(), encoded->begin(), encoded->end());
  appendUInt16(query, type);
  appendUInt16(query, kClassIN);
  return query;
}

} // namespace qm::dns
