#pragma once

#include "base/files/Descriptor.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace qm::testing {

// One plain-HTTP exchange with `address` on port 80: "answered: ..." when the
// site answered, "connected" when a connection was made but nothing came
// back, else how the connection failed ("refused", "unanswered"). No process
// is started for it, so it works while a user holds every process id.
inline std::string reach(const std::string &address) {
  const files::Descriptor connection(
      ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  const int fd = connection.get();
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(80);
  ::inet_pton(AF_INET, address.c_str(), &where.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&where), sizeof where) != 0 &&
      errno != EINPROGRESS) {
    return "refused";
  }
  pollfd writable{fd, POLLOUT, 0};
  if (::poll(&writable, 1, 900) <= 0) {
    return "unanswered";
  }
  int error = 0;
  socklen_t length = sizeof error;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
  if (error != 0) {
    return error == ECONNREFUSED ? "refused" : "unanswered";
  }
  ::send(fd, "hi\n", 3, MSG_NOSIGNAL);
  pollfd readable{fd, POLLIN, 0};
  char buffer[128];
  const ssize_t got = ::poll(&readable, 1, 3000) == 1 ? ::recv(fd, buffer, sizeof buffer, 0) : -1;
  return got > 0 ? "answered: " + std::string(buffer, static_cast<std::size_t>(got)) : "connected";
}

// The stand-in internet's site that no test's policy lists
// (tests/support/sandbox-system.sh).
inline constexpr const char *steadyAddress = "198.51.100.31";

// Whether the stand-in internet answers at all: a refusal seen beside a
// greeting from its steady site is the filter's, not a stand-in gone.
inline bool standInAnswers() {
  return reach(steadyAddress) == std::string("answered: hello from ") + steadyAddress + ":80\n";
}

// A flow to a blocked site never connects: refused, or held unanswered.
inline bool refused(const std::string &outcome) {
  return outcome == "refused" || outcome == "unanswered";
}

} // namespace qm::testing
