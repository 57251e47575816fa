#pragma once

// The stand-in internet's sites (tests/support/sandbox-system.sh) and looks
// at them that start no process, so they work while a user holds every
// process id.

#include "base/files/Descriptor.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace qm::testing {

// A site the tests' policies block, and one they block only when a test
// adds it.
inline const std::string blockedAddress = "198.51.100.20";
inline const std::string allowedAddress = "198.51.100.10";
inline const std::string allowedAnswer = "answered: hello from " + allowedAddress + ":80\n";
// The site that no test's policy lists.
inline constexpr const char *steadyAddress = "198.51.100.31";
// The stand-in internet's resolver.
inline constexpr const char *standInResolver = "198.51.100.53";

// One plain-HTTP exchange with `address` on port 80: "answered: ..." when the
// site answered, "connected" when a connection was made but nothing came
// back, else how the connection failed ("refused", "unanswered"). From
// `localPort` when one is given (root may name one outside the ephemeral
// range, which a user may hold whole): "no local port" when it is taken.
inline std::string reach(const std::string &address, std::uint16_t localPort = 0) {
  const files::Descriptor connection(
      ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  const int fd = connection.get();
  if (localPort != 0) {
    const int reuse = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(localPort);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
      return "no local port";
    }
  }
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

// Whether the stand-in internet answers at all: a refusal seen beside a
// greeting from its steady site is the filter's, not a stand-in gone.
inline bool standInAnswers(std::uint16_t localPort = 0) {
  return reach(steadyAddress, localPort) ==
         std::string("answered: hello from ") + steadyAddress + ":80\n";
}

// Whether the stand-in internet's resolver replies to a question for
// allowed.example within a second: the same proof, asked in one datagram.
inline bool standInResolverAnswers() {
  const files::Descriptor socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket) {
    return false;
  }
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(53);
  ::inet_pton(AF_INET, standInResolver, &where.sin_addr);
  // Id 0x5171, one question: allowed.example, type A, class IN.
  const unsigned char query[] = {0x51, 0x71, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                                 0x00, 7,    'a',  'l',  'l',  'o',  'w',  'e',  'd',  7,    'e',
                                 'x',  'a',  'm',  'p',  'l',  'e',  0,    0x00, 0x01, 0x00, 0x01};
  if (::sendto(socket.get(), query, sizeof query, 0, reinterpret_cast<sockaddr *>(&where),
               sizeof where) != static_cast<ssize_t>(sizeof query)) {
    return false;
  }
  pollfd readable{socket.get(), POLLIN, 0};
  unsigned char reply[512];
  return ::poll(&readable, 1, 1000) == 1 && ::recv(socket.get(), reply, sizeof reply, 0) >= 12 &&
         reply[0] == 0x51 && reply[1] == 0x71;
}

// A flow to a blocked site never connects: refused, or held unanswered.
inline bool refused(const std::string &outcome) {
  return outcome == "refused" || outcome == "unanswered";
}

// One look: the blocked site refused, and the allowed one answering, so a
// refusal is the filter's and not a stand-in internet that is gone. Empty
// when both hold, else what was seen.
inline std::string lookAtTheSites() {
  const std::string blocked = reach(blockedAddress);
  const std::string allowed = reach(allowedAddress);
  if (refused(blocked) && allowed == allowedAnswer) {
    return {};
  }
  return "blocked.example: " + blocked + "; allowed.example: " + allowed;
}

// Looks at the blocked site, one a second, each paired with one at the
// steady site.
class BlockedSiteLooks {
public:
  void take() { looks_.push_back({reach(blockedAddress), standInAnswers()}); }

  // What each look saw amiss, `when` naming the time of them all ("of the
  // shortage"); none when the site was refused beside a stand-in that
  // answered at every look.
  std::vector<std::string> failures(const std::string &when) const {
    std::vector<std::string> failed;
    for (std::size_t second = 0; second < looks_.size(); ++second) {
      const std::string at = "second " + std::to_string(second + 1) + " " + when + ": ";
      if (!refused(looks_[second].blocked)) {
        failed.push_back(at + looks_[second].blocked);
      }
      if (!looks_[second].standInAnswered) {
        failed.push_back(at + "the stand-in internet did not answer");
      }
    }
    return failed;
  }

private:
  struct Look {
    std::string blocked;
    bool standInAnswered;
  };
  std::vector<Look> looks_;
};

} // namespace qm::testing
