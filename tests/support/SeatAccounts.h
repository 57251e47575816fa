#pragma once

// Other accounts inside the sandbox: logind's state as the daemon reads it
// (who is in front at the seat, with fast user switching between sessions),
// commands and connections made by a process of another account.

#include "base/files/Descriptor.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <map>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace qm::testing {

// The sessions of seat0, one per account, as logind keeps them under /run:
// the one in front is active, the others stay open behind it.
class SeatSessions {
public:
  // `uid` logs in and is brought to the front.
  void bringToFront(uid_t uid) {
    if (!sessions_.contains(uid)) {
      sessions_[uid] = 7 + static_cast<int>(sessions_.size());
    }
    front_ = uid;
    write();
  }

private:
  void write() const {
    namespace fs = std::filesystem;
    fs::create_directories("/run/systemd/seats");
    fs::create_directories("/run/systemd/sessions");
    for (const auto &[uid, session] : sessions_) {
      std::ofstream("/run/systemd/sessions/" + std::to_string(session))
          << "UID=" << uid << "\nUSER=user" << uid << "\nACTIVE=" << (uid == front_ ? 1 : 0)
          << "\nREMOTE=0\nCLASS=user\nSEAT=seat0\n";
    }
    std::ofstream("/run/systemd/seats/seat0") << "ACTIVE=" << sessions_.at(front_) << "\n";
  }

  std::map<uid_t, int> sessions_;
  uid_t front_ = 0;
};

// `argv` run as `uid`, its group the same number and no others.
inline std::vector<std::string> asAccount(uid_t uid, std::vector<std::string> argv) {
  std::vector<std::string> wrapped{"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                   "--regid=" + std::to_string(uid), "--clear-groups", "--"};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

// Runs `body` in a child process of `uid` (its group the same number, no
// others); the child's pid. The body makes system calls only: the caller
// has threads.
inline pid_t forkAsAccount(uid_t uid, const std::function<void()> &body) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
      ::_exit(70);
    }
    body();
    ::_exit(0);
  }
  return child;
}

// A TCP connection to 127.0.0.1:`port` made by a process of `uid` and handed
// to this one, with a 20 s receive time-out; none when none came.
inline files::Descriptor loopbackConnectionOf(uid_t uid, std::uint16_t port) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return {};
  }
  files::Descriptor receiving(pair[0]);
  files::Descriptor sending(pair[1]);
  // One byte, with room for one descriptor beside it.
  const auto message = [](iovec &data, char *control, std::size_t size) {
    msghdr header{};
    header.msg_iov = &data;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = size;
    return header;
  };
  const pid_t child = forkAsAccount(uid, [&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
      ::_exit(1);
    }
    char byte = 'c';
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr sent = message(data, control, sizeof control);
    cmsghdr *rights = CMSG_FIRSTHDR(&sent);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(rights), &fd, sizeof fd);
    ::sendmsg(sending.get(), &sent, 0);
  });
  sending.reset();
  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr received = message(data, control, sizeof control);
  int fd = -1;
  if (::recvmsg(receiving.get(), &received, MSG_CMSG_CLOEXEC) == 1) {
    if (const cmsghdr *rights = CMSG_FIRSTHDR(&received); rights != nullptr) {
      std::memcpy(&fd, CMSG_DATA(rights), sizeof fd);
    }
  }
  files::Descriptor connection(fd);
  receiving.reset();
  ::waitpid(child, nullptr, 0);
  if (connection) {
    timeval timeout{20, 0};
    ::setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  return connection;
}

} // namespace qm::testing
