/*
 * Finds who owns the local end of a flow, in two ways that share only the small helpers. owner
 * asks socketInode to pick the socket out of a kernel dump, then has processHolding search the
 * processes' open files for that inode. tcpOwnerUid asks the kernel for one TCP socket by its
 * exact ends and takes the uid from the answer. It keeps one netlink socket under a lock for all
 * callers, while socketInode opens its own for each call.
 */
#include "platform/linux/SocketOwnerLookup.h"

#include "base/files/Descriptor.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace qm::platform::SocketOwnerLookup {

namespace {

// Both sides are in network byte order, so the bytes compare directly; an IPv4 address fills only
// the first 4 of the 16.
bool sameAddress(const __be32 *diag, const std::uint8_t *wanted, bool isV6) {
  return std::memcmp(diag, wanted, isV6 ? 16 : 4) == 0;
}

// The netlink walk of NLMSG_OK/NLMSG_NEXT, on unsigned lengths (the macros mix
// int and unsigned, which clang reports under -Wsign-compare).
bool messageFits(const nlmsghdr *header, std::size_t left) {
  // The size of `left` is tested first, since nlmsg_len may only be read once a whole header is
  // there.
  return left >= sizeof(nlmsghdr) && header->nlmsg_len >= sizeof(nlmsghdr) &&
         header->nlmsg_len <= left;
}

// Call only after messageFits. The step is capped at `left`, as the padding of the last message
// may not have been received: with 61 bytes left and a length of 61, the aligned step of 64 would
// wrap `left`.
nlmsghdr *nextMessage(nlmsghdr *header, std::size_t &left) {
  const std::size_t step = std::min<std::size_t>(NLMSG_ALIGN(header->nlmsg_len), left);
  left -= step;
  return reinterpret_cast<nlmsghdr *>(reinterpret_cast<char *>(header) + step);
}

// The tcp_states.h value, which no user-space header names.
constexpr std::uint8_t timeWaitState = 6;

bool isAny(const __be32 *diag, bool isV6) {
  static const std::uint8_t zero[16] = {};
  return std::memcmp(diag, zero, isV6 ? 16 : 4) == 0;
}

} // namespace

// An exact match of both ends wins at once. An unconnected socket on the local port is only
// remembered, and is the answer when the dump ends, fails or times out without an exact match.
std::optional<std::uint64_t> socketInode(const Endpoints &e) {
  const int family = e.isV6 ? AF_INET6 : AF_INET;
  std::uint8_t local[16] = {};
  std::uint8_t remote[16] = {};
  if (::inet_pton(family, e.localAddress.c_str(), local) != 1 ||
      ::inet_pton(family, e.remoteAddress.c_str(), remote) != 1 ||
      (e.protocol != IPPROTO_TCP && e.protocol != IPPROTO_UDP)) {
    return std::nullopt;
  }
  const files::Descriptor sock(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!sock) {
    return std::nullopt;
  }
  timeval timeout{1, 0};
  ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  // A dump of the family's sockets of this protocol, filtered here: an
  // unconnected UDP socket has no remote end to ask for by value.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.request.sdiag_family = static_cast<std::uint8_t>(family);
  message.request.sdiag_protocol = static_cast<std::uint8_t>(e.protocol);
  // All bits set asks for sockets in every state.
  message.request.idiag_states = ~0U;
  message.request.id.idiag_sport = htons(e.localPort);
  if (::send(sock.get(), &message, sizeof message, 0) < 0) {
    return std::nullopt;
  }

  std::optional<std::uint64_t> unconnected;
  std::vector<char> buffer(32768);
  // Bounded: a dump ends with NLMSG_DONE; a machine has at most so many sockets.
  for (int reads = 0; reads < 4096; ++reads) {
    const ssize_t got = ::recv(sock.get(), buffer.data(), buffer.size(), 0);
    if (got <= 0) {
      return unconnected;
    }
    std::size_t left = static_cast<std::size_t>(got);
    for (auto *header = reinterpret_cast<nlmsghdr *>(buffer.data()); messageFits(header, left);
         header = nextMessage(header, left)) {
      // Both types end the dump: no more sockets follow.
      if (header->nlmsg_type == NLMSG_DONE || header->nlmsg_type == NLMSG_ERROR) {
        return unconnected;
      }
      if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        continue;
      }
      const auto *diag = static_cast<const inet_diag_msg *>(NLMSG_DATA(header));
      if (ntohs(diag->id.idiag_sport) != e.localPort ||
          !(sameAddress(diag->id.idiag_src, local, e.isV6) || isAny(diag->id.idiag_src, e.isV6))) {
        continue;
      }
      if (ntohs(diag->id.idiag_dport) == e.remotePort &&
          sameAddress(diag->id.idiag_dst, remote, e.isV6)) {
        return diag->idiag_inode;
      }
      if (diag->id.idiag_dport == 0 && isAny(diag->id.idiag_dst, e.isV6)) {
        // The search goes on, as a connected socket may still come; of several unconnected ones
        // the last seen stays.
        unconnected = diag->idiag_inode;
      }
    }
  }
  return unconnected;
}

// Compares the link text of each process's descriptors with the socket's name. Where several
// processes share the socket, the first one listed is returned.
std::optional<int> processHolding(std::uint64_t inode, const std::string &procRoot) {
  // The kernel reports inode 0 for a socket no file refers to, such as one in TIME_WAIT, so there
  // is no holder to search for.
  if (inode == 0) {
    return std::nullopt;
  }
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  DIR *processes = ::opendir(procRoot.c_str());
  if (processes == nullptr) {
    return std::nullopt;
  }
  std::optional<int> found;
  while (!found) {
    const dirent *process = ::readdir(processes);
    if (process == nullptr) {
      break;
    }
    char *end = nullptr;
    const long pid = std::strtol(process->d_name, &end, 10);
    // Only names that are wholly a number are processes; "self" or ".." leaves `end` on a
    // character that is not the terminator.
    if (*end != '\0' || pid <= 0) {
      continue;
    }
    const std::string fdDir = procRoot + "/" + process->d_name + "/fd";
    DIR *fds = ::opendir(fdDir.c_str());
    // The process may have ended since it was listed, or its descriptors may be closed to this
    // user; the others are still searched.
    if (fds == nullptr) {
      continue;
    }
    while (const dirent *fd = ::readdir(fds)) {
      char target[64];
      const std::string link = fdDir + "/" + fd->d_name;
      // readlink adds no terminator, hence the explicit length. 64 bytes are enough: the wanted
      // text is at most 8 + 20 + 1 = 29 long, and a longer target cut at 64 cannot equal it.
      const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
      if (length > 0 && std::string_view(target, static_cast<std::size_t>(length)) == wanted) {
        found = static_cast<int>(pid);
        break;
      }
    }
    ::closedir(fds);
  }
  ::closedir(processes);
  return found;
}

std::optional<std::uint32_t> tcpOwnerUid(const Endpoints &e) {
  const int family = e.isV6 ? AF_INET6 : AF_INET;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  // The addresses are written straight into the request; for IPv4 the other 12 bytes stay zero.
  if (::inet_pton(family, e.localAddress.c_str(), message.request.id.idiag_src) != 1 ||
      ::inet_pton(family, e.remoteAddress.c_str(), message.request.id.idiag_dst) != 1 ||
      e.protocol != IPPROTO_TCP) {
    return std::nullopt;
  }
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without NLM_F_DUMP the kernel looks up the one socket named by the ends below.
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = static_cast<std::uint8_t>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0U;
  message.request.id.idiag_sport = htons(e.localPort);
  message.request.id.idiag_dport = htons(e.remotePort);
  // No cookie is known, so the socket is matched by its addresses and ports alone.
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  // One socket for every lookup: making one each time costs twice the
  // lookup itself. Kept for the process's life; remade after a failure.
  static std::mutex lock;
  // Never destroyed, so it stays open while the statics go, for a lookup on
  // another thread then.
  static files::Descriptor &held = *new files::Descriptor;
  static std::uint32_t sequence = 0;
  // Held from the send to the end of the reads: another thread must not take this answer or change
  // `sequence` meanwhile.
  std::lock_guard guard(lock);
  if (!held) {
    held.reset(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!held) {
      return std::nullopt;
    }
    timeval timeout{1, 0};
    ::setsockopt(held.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  const int sock = held.get();
  // The kernel repeats this number in its answer, which ties the answer to this request.
  message.header.nlmsg_seq = ++sequence;
  if (::send(sock, &message, sizeof message, 0) < 0) {
    held.reset();
    return std::nullopt;
  }
  alignas(nlmsghdr) char buffer[1024];
  // Bounded: an answer a timed-out lookup left behind is skipped.
  for (int reads = 0; reads < 8; ++reads) {
    const ssize_t got = ::recv(sock, buffer, sizeof buffer, 0);
    if (got <= 0) {
      // Closing the socket also throws away an answer that comes late; the next lookup opens a new
      // one.
      held.reset();
      return std::nullopt;
    }
    const auto *header = reinterpret_cast<const nlmsghdr *>(buffer);
    if (!messageFits(header, static_cast<std::size_t>(got))) {
      return std::nullopt;
    }
    if (header->nlmsg_seq != sequence) {
      continue;
    }
    // A refusal, such as no socket with these ends, arrives as an error message. The kernel has
    // answered, so the socket is kept for the next lookup.
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      return std::nullopt;
    }
    const auto *diag = static_cast<const inet_diag_msg *>(NLMSG_DATA(header));
    // The kernel answers the socket asked for; a socket in TIME_WAIT has no
    // owner left.
    if (diag->idiag_state == timeWaitState || ntohs(diag->id.idiag_sport) != e.localPort ||
        ntohs(diag->id.idiag_dport) != e.remotePort) {
      return std::nullopt;
    }
    return diag->idiag_uid;
  }
  return std::nullopt;
}

// The socket may close between the two steps; then no process holds the inode and the result is
// empty.
std::optional<int> owner(const Endpoints &endpoints) {
  const auto inode = socketInode(endpoints);
  return inode ? processHolding(*inode) : std::nullopt;
}

} // namespace qm::platform::SocketOwnerLookup
