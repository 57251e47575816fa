#pragma once

// A browser's side of the metered proxy in tests: a loopback connection, the
// CONNECT request with a capability as its Basic password, and the reply.

#include "base/crypto/Base64.h"
#include "base/files/Descriptor.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace qm::testing {

// A socket listening on a free loopback port, which goes to `port`; -1 when
// none could be had.
inline int listenLoopbackPort(std::uint16_t &port) {
  files::Descriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int fd = listener.get();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  auto *raw = reinterpret_cast<sockaddr *>(&address);
  if (!listener || ::bind(fd, raw, sizeof address) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, raw, &length) != 0) {
    return -1;
  }
  port = ntohs(address.sin_port);
  return listener.release();
}

// A connected loopback socket that gives up reading after `seconds`.
inline int connectLoopbackPort(std::uint16_t port, int seconds = 15) {
  files::Descriptor connection(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int fd = connection.get();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  timeval timeout{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    return -1;
  }
  return connection.release();
}

// Sends `bytes`, then reads a reply head (up to its blank line); "" when the
// connection ended or timed out without one.
inline std::string sendForHead(int fd, const std::string &bytes) {
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string reply;
  char c = 0;
  while (reply.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) {
    reply += c;
  }
  return reply.find("\r\n\r\n") == std::string::npos ? "" : reply;
}

// Reads until `size` bytes came or the peer stopped sending.
inline std::string readBytes(int fd, std::size_t size) {
  std::string out;
  char buffer[4096];
  while (out.size() < size) {
    const ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, size - out.size()));
    if (got <= 0) {
      break;
    }
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return out;
}

inline std::string connectRequest(const std::string &target,
                                  const std::optional<std::string> &credential = std::nullopt,
                                  const std::string &method = "CONNECT") {
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (credential) {
    request += "Proxy-Authorization: Basic " + crypto::base64Encode("user:" + *credential) + "\r\n";
  }
  return request + "\r\n";
}

// The 32 lower-case hex characters of a 407's realm, or "".
inline std::string nonceOf(const std::string &reply) {
  const std::string prefix = "\r\nProxy-Authenticate: Basic realm=\"qm-";
  const auto at = reply.find(prefix);
  if (at == std::string::npos || reply.size() < at + prefix.size() + 33 ||
      reply[at + prefix.size() + 32] != '"') {
    return "";
  }
  const auto nonce = reply.substr(at + prefix.size(), 32);
  return nonce.find_first_not_of("0123456789abcdef") == std::string::npos ? nonce : "";
}

} // namespace qm::testing
