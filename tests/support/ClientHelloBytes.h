#pragma once

// TLS ClientHello records built field by field, for tests of the readers of a
// flow's first bytes and for clients in system tests.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm::fakes::client_hello {

using Bytes = std::vector<std::uint8_t>;

inline void put16(Bytes &out, std::size_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

inline void append(Bytes &out, const Bytes &more) {
  out.insert(out.end(), more.begin(), more.end());
}

inline Bytes extension(std::uint16_t type, const Bytes &body) {
  Bytes out;
  put16(out, type);
  put16(out, body.size());
  append(out, body);
  return out;
}

struct NameEntry {
  std::uint8_t kind;
  std::string name;
};

inline Bytes serverNameExtension(const std::vector<NameEntry> &entries) {
  Bytes list;
  for (const auto &entry : entries) {
    list.push_back(entry.kind);
    put16(list, entry.name.size());
    list.insert(list.end(), entry.name.begin(), entry.name.end());
  }
  Bytes body;
  put16(body, list.size());
  append(body, list);
  return extension(0, body);
}

// A TLS record holding one ClientHello; `extensions` is the extension block's
// content, or nothing at all when absent.
inline Bytes clientHello(const std::optional<Bytes> &extensions,
                         std::uint8_t sessionIdLength = 32) {
  Bytes hello = {0x03, 0x03};
  hello.insert(hello.end(), 32, 0xAB); // random
  hello.push_back(sessionIdLength);
  hello.insert(hello.end(), sessionIdLength, 0x11);
  put16(hello, 4); // two cipher suites
  append(hello, {0x13, 0x01, 0x13, 0x02});
  append(hello, {0x01, 0x00}); // one compression method: null
  if (extensions) {
    put16(hello, extensions->size());
    append(hello, *extensions);
  }
  Bytes handshake = {0x01, 0x00};
  put16(handshake, hello.size());
  append(handshake, hello);
  Bytes record = {0x16, 0x03, 0x01};
  put16(record, handshake.size());
  append(record, handshake);
  return record;
}

inline Bytes withSNI(const std::string &name) {
  Bytes extensions = extension(0x000a, {0x00, 0x02, 0x00, 0x1d}); // supported groups
  append(extensions, serverNameExtension({{0, name}}));
  append(extensions, extension(0x002b, {0x02, 0x03, 0x04})); // supported versions
  return clientHello(extensions);
}

// The handshake message of a one-record ClientHello re-framed into records
// cut at the given offsets of the message (ascending), as tools that split a
// server name over records send it.
inline Bytes reframed(const Bytes &record, const std::vector<std::size_t> &cuts) {
  const Bytes message(record.begin() + 5, record.end());
  Bytes out;
  std::size_t from = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t to = i < cuts.size() ? cuts[i] : message.size();
    append(out, {0x16, 0x03, 0x01});
    put16(out, to - from);
    out.insert(out.end(), message.begin() + static_cast<std::ptrdiff_t>(from),
               message.begin() + static_cast<std::ptrdiff_t>(to));
    from = to;
  }
  return out;
}

// Where `name` begins in the handshake message of a one-record ClientHello.
inline std::size_t nameOffset(const Bytes &record, const std::string &name) {
  const auto at = std::search(record.begin(), record.end(), name.begin(), name.end());
  return static_cast<std::size_t>(at - record.begin()) - 5;
}

} // namespace qm::fakes::client_hello
