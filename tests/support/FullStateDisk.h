#pragma once

#include "base/files/Descriptor.h"

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

// One small file system holding the system's state and the users' files, as
// a one-partition machine has them, but keeping no blocks for root (tmpfs, as
// XFS, btrfs or ext4 with `tune2fs -m 0`); and a user who takes every block
// and inode of it and holds them.
namespace qm::testing::fullStateDisk {

// Shell steps, run as root inside the sandbox before the system is
// installed: /Library, /var/tmp and /home on one tmpfs of `size`, with
// `inodes` inodes, and a home for uid 1001.
inline std::string mountSteps(const std::string &size = "192m", int inodes = 4000) {
  return "mkdir -p /run/qm-full && mount -t tmpfs -o mode=0755,size=" + size +
         ",nr_inodes=" + std::to_string(inodes) +
         " qm-full /run/qm-full && mkdir -p /run/qm-full/Library /run/qm-full/tmp "
         "/run/qm-full/home && chmod 1777 /run/qm-full/tmp && mount --bind /run/qm-full/Library "
         "/Library && mount --bind /run/qm-full/tmp /var/tmp && mount --bind /run/qm-full/home "
         "/home && mkdir -p /home/user1001 && chown 1001:1001 /home/user1001";
}

// The user's hold, a bash command to run as that user: every free block
// taken into one file of `hold` (a folder it makes), then every free inode,
// then "full <files>" written to `report`; afterwards, every 0.2 s, any block
// or inode freed meanwhile is taken too. Its report and the pipe it waits on
// are made first, since nothing can be made after.
inline std::vector<std::string> holdCommand(const std::string &hold, const std::string &report) {
  return {"/bin/bash", "-c",
          "echo filling >" + report + " && mkdir -p " + hold + " && cd " + hold +
              " && mkfifo wait && exec 9<>wait && : >blocks && exec 8>>blocks && "
              "while printf '%65536s' '' >&8 2>/dev/null; do :; done; "
              "while printf '%512s' '' >&8 2>/dev/null; do :; done; "
              "i=0; while : >f$i 2>/dev/null; do i=$((i+1)); done; echo full $i >" +
              report +
              "; while :; do : >f$i 2>/dev/null && i=$((i+1)); "
              "while printf '%512s' '' >&8 2>/dev/null; do :; done; read -t 0.2 -u 9; done"};
}

inline std::uint64_t freeBlocks(const std::string &path) {
  struct statvfs info {};
  return ::statvfs(path.c_str(), &info) == 0 ? info.f_bfree : ~0ULL;
}

inline std::uint64_t freeInodes(const std::string &path) {
  struct statvfs info {};
  return ::statvfs(path.c_str(), &info) == 0 ? info.f_ffree : ~0ULL;
}

// Whether the stand-in internet still answers: its DNS server at `server`
// replies to a question for allowed.example within a second. A site that
// reads "refused" proves a block only while this holds.
inline bool standInAnswers(const std::string &server = "198.51.100.53") {
  const files::Descriptor asking(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!asking) {
    return false;
  }
  const int fd = asking.get();
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(53);
  ::inet_pton(AF_INET, server.c_str(), &where.sin_addr);
  // Id 0x5171, one question: allowed.example, type A, class IN.
  const unsigned char query[] = {0x51, 0x71, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                                 0x00, 7,    'a',  'l',  'l',  'o',  'w',  'e',  'd',  7,    'e',
                                 'x',  'a',  'm',  'p',  'l',  'e',  0,    0x00, 0x01, 0x00, 0x01};
  bool answered = false;
  if (::sendto(fd, query, sizeof query, 0, reinterpret_cast<sockaddr *>(&where), sizeof where) ==
      static_cast<ssize_t>(sizeof query)) {
    pollfd readable{fd, POLLIN, 0};
    unsigned char reply[512];
    answered = ::poll(&readable, 1, 1000) == 1 && ::recv(fd, reply, sizeof reply, 0) >= 12 &&
               reply[0] == 0x51 && reply[1] == 0x71;
  }
  return answered;
}

} // namespace qm::testing::fullStateDisk
