/*
 * Reads, writes and tunes a connected stream socket through a descriptor it never closes.
 * Receiving and draining do not wait for input, whereas sendAll may block until the send timeout
 * set on the socket. Calls that a signal interrupted are repeated in the read, send and drain
 * loops, so EINTR does not show up as a failure there.
 */
#include "base/net/StreamSocket.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <vector>

namespace qm::net::streamSocket {

bool receiveWithWriter(int fd, std::size_t room, std::string &bytes,
                       std::optional<int> &writerPid) {
  const std::size_t had = bytes.size();
  // The string grows by room first so that recvmsg can write straight into it. It is cut back
  // afterwards to what came: 100 bytes held, room 16 and 2 received leave 102, and a failure
  // leaves the 100.
  bytes.resize(had + room);
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  iovec io{bytes.data() + had, room};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t count = -1;
  do {
    count = ::recvmsg(fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  } while (count < 0 && errno == EINTR);
  bytes.resize(had + static_cast<std::size_t>(std::max<ssize_t>(count, 0)));
  if (count < 0) {
    return false;
  }
  // Reset only after a successful read; a failed one leaves the caller's earlier pid in place.
  writerPid.reset();
  for (cmsghdr *header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_CREDENTIALS &&
        header->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      // Copied out with memcpy, so nothing depends on how the control data is aligned for ucred.
      ucred credentials{};
      std::memcpy(&credentials, CMSG_DATA(header), sizeof credentials);
      if (credentials.pid > 0) {
        writerPid = credentials.pid;
      }
    }
  }
  return true;
}

bool sendAll(int fd, std::span<const std::string_view> pieces) {
  std::vector<iovec> rest;
  rest.reserve(pieces.size());
  for (const auto piece : pieces) {
    // Empty pieces are dropped, so each sendmsg has at least one byte to send and a count of 0 can
    // be treated as failure.
    if (!piece.empty()) {
      rest.push_back({const_cast<char *>(piece.data()), piece.size()});
    }
  }
  std::size_t next = 0;
  while (next < rest.size()) {
    msghdr message{};
    message.msg_iov = rest.data() + next;
    // The kernel refuses more than IOV_MAX entries in one call; the remaining ones go in later
    // rounds.
    message.msg_iovlen = std::min<std::size_t>(rest.size() - next, IOV_MAX);
    const ssize_t count = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      return false;
    }
    // Step past what went: whole pieces, then into the first one left.
    auto left = static_cast<std::size_t>(count);
    // With pieces of 5 and 10 bytes and 8 sent, the first is passed, left becomes 3, and the
    // second then starts 3 bytes in with 7 to go.
    while (next < rest.size() && left >= rest[next].iov_len) {
      left -= rest[next].iov_len;
      ++next;
    }
    if (left > 0) {
      rest[next].iov_base = static_cast<char *>(rest[next].iov_base) + left;
      rest[next].iov_len -= left;
    }
  }
  return true;
}

void drainInput(int fd, std::size_t maxBytes) {
  char sink[4096];
  std::size_t drained = 0;
  while (drained < maxBytes) {
    const ssize_t count = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    // 0 means the peer ended its side; a negative count means nothing is waiting or the read
    // failed.
    if (count <= 0) {
      break;
    }
    drained += static_cast<std::size_t>(count);
  }
}

std::size_t unsentOrUnread(int fd) {
  int bytes = 0;
  return ::ioctl(fd, SIOCOUTQ, &bytes) == 0 && bytes > 0 ? static_cast<std::size_t>(bytes) : 0;
}

void setSendTimeout(int fd, double seconds) {
  // The lower bound matters: a zero SO_SNDTIMEO means no timeout at all. 2.5 seconds becomes
  // 2500000 microseconds, split into 2 s and 500000 us.
  const auto micros = static_cast<long>(std::clamp(seconds, 0.001, 3600.0) * 1e6);
  const timeval timeout{micros / 1000000, micros % 1000000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

void setSendBuffer(int fd, int bytes) {
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  }
}

void shutdownWrite(int fd) { ::shutdown(fd, SHUT_WR); }

} // namespace qm::net::streamSocket
