#pragma once

// What a client saw of one TCP connection through the content filter, and
// the clients that see it: one that sends a request and reads the first
// answer, and one that has an echo server send back what it wrote.

#include "base/files/Descriptor.h"
#include "support/SocketAddress.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <vector>

namespace qm::testing {

struct FlowOutcome {
  enum class Kind { refused, reset, timedOut, answered, closed };
  Kind kind = Kind::timedOut;
  std::string answer;
};

// Sends `request` to `address` and reads what comes first, waiting 3 s for
// each step. `mark`: the socket mark (SO_MARK) the client's socket carries,
// 0 for none.
inline FlowOutcome exchange(const std::string &address, std::uint16_t port,
                            const std::vector<std::uint8_t> &request, std::uint32_t mark = 0) {
  FlowOutcome outcome;
  const auto done = [&](FlowOutcome::Kind kind) {
    outcome.kind = kind;
    return outcome;
  };
  const auto where = SocketAddress::of(address, port);
  const files::Descriptor fd(
      ::socket(where.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (mark != 0 && ::setsockopt(fd.get(), SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
    return done(FlowOutcome::Kind::refused);
  }
  if (::connect(fd.get(), where.get(), where.length) != 0 && errno != EINPROGRESS) {
    return done(FlowOutcome::Kind::refused);
  }
  pollfd writable{fd.get(), POLLOUT, 0};
  if (::poll(&writable, 1, 3000) <= 0) {
    return done(FlowOutcome::Kind::timedOut);
  }
  int error = 0;
  socklen_t length = sizeof error;
  ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
  if (error != 0) {
    return done(error == ECONNREFUSED ? FlowOutcome::Kind::refused : FlowOutcome::Kind::timedOut);
  }
  if (!request.empty() && ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) < 0) {
    return done(FlowOutcome::Kind::reset);
  }
  pollfd readable{fd.get(), POLLIN, 0};
  if (::poll(&readable, 1, 3000) <= 0) {
    return done(FlowOutcome::Kind::timedOut);
  }
  char buffer[256];
  const ssize_t got = ::recv(fd.get(), buffer, sizeof buffer, 0);
  if (got < 0) {
    return done(errno == ECONNRESET ? FlowOutcome::Kind::reset : FlowOutcome::Kind::timedOut);
  }
  outcome.answer.assign(buffer, static_cast<std::size_t>(got));
  return done(got == 0 ? FlowOutcome::Kind::closed : FlowOutcome::Kind::answered);
}

// A line to a server of the stand-in internet, which answers with its own.
inline FlowOutcome connectTo(const std::string &address, std::uint16_t port) {
  return exchange(address, port, {'h', 'i', '\n'});
}

// To an echo server: connects, waits `before` (an idle connection, as a
// client that is slow to start its handshake), sends each write as a TCP
// segment of its own, and reads until every byte sent has come back.
inline FlowOutcome echoed(const std::string &address, std::uint16_t port,
                          const std::vector<std::vector<std::uint8_t>> &writes,
                          std::chrono::milliseconds before = {}) {
  FlowOutcome outcome;
  const auto where = SocketAddress::of(address, port);
  const files::Descriptor fd(::socket(where.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const timeval patience{3, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  if (::connect(fd.get(), where.get(), where.length) != 0) {
    outcome.kind = errno == ECONNREFUSED ? FlowOutcome::Kind::refused : FlowOutcome::Kind::timedOut;
    return outcome;
  }
  // The attack's own shape: the client says nothing for a while.
  std::this_thread::sleep_for(before);
  std::size_t sent = 0;
  for (const auto &bytes : writes) {
    if (::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) {
      outcome.kind = FlowOutcome::Kind::reset;
      return outcome;
    }
    sent += bytes.size();
  }
  char buffer[4096];
  while (outcome.answer.size() < sent) {
    const ssize_t got = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (got <= 0) {
      outcome.kind = got == 0                         ? FlowOutcome::Kind::closed
                     : got < 0 && errno == ECONNRESET ? FlowOutcome::Kind::reset
                                                      : FlowOutcome::Kind::timedOut;
      return outcome;
    }
    outcome.answer.append(buffer, static_cast<std::size_t>(got));
  }
  outcome.kind = FlowOutcome::Kind::answered;
  return outcome;
}

} // namespace qm::testing
