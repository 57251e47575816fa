#pragma once

// A stand-in for the machine's resolver service: a forwarder on
// 127.0.0.53:53 (UDP) that asks an upstream server each question it gets,
// under an id of its own and from a socket of its own, as the service's
// account, and hands the upstream's answer back to the asker. Run in a
// child process, ended with the object.

#include "base/files/Descriptor.h"
#include "support/SocketAddress.h"

#include <csignal>
#include <cstdint>
#include <grp.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qm::testing {

class StubResolver {
public:
  // Bound as root, then run as `account`; ready on return.
  StubResolver(uid_t account, const std::string &upstream) {
    const auto at = SocketAddress::of("127.0.0.53", 53);
    const auto to = SocketAddress::of(upstream, 53);
    files::Descriptor listening(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const int reuse = 1;
    ::setsockopt(listening.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    if (::bind(listening.get(), at.get(), at.length) != 0) {
      return;
    }
    pid_ = ::fork();
    if (pid_ != 0) {
      return;
    }
    // System calls only from here: the parent has threads.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(account, account, account) != 0 ||
        ::setresuid(account, account, account) != 0) {
      ::_exit(70);
    }
    std::uint8_t question[4096];
    std::uint8_t answer[65536];
    for (;;) {
      sockaddr_storage from{};
      socklen_t fromLength = sizeof from;
      const ssize_t asked = ::recvfrom(listening.get(), question, sizeof question, 0,
                                       reinterpret_cast<sockaddr *>(&from), &fromLength);
      if (asked < 12) {
        continue;
      }
      const std::uint8_t id[2] = {question[0], question[1]};
      question[0] ^= 0x5A;
      question[1] ^= 0xA5;
      const int out = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      const timeval patience{3, 0};
      ::setsockopt(out, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
      ssize_t got = -1;
      if (::connect(out, to.get(), to.length) == 0 &&
          ::send(out, question, static_cast<std::size_t>(asked), 0) == asked) {
        got = ::recv(out, answer, sizeof answer, 0);
      }
      ::close(out);
      if (got >= 12) {
        answer[0] = id[0];
        answer[1] = id[1];
        ::sendto(listening.get(), answer, static_cast<std::size_t>(got), 0,
                 reinterpret_cast<const sockaddr *>(&from), fromLength);
      }
    }
  }
  ~StubResolver() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  StubResolver(const StubResolver &) = delete;
  StubResolver &operator=(const StubResolver &) = delete;

  bool running() const { return pid_ > 0; }

private:
  pid_t pid_ = -1;
};

} // namespace qm::testing
