#pragma once

#include "platform/PeerCredentials.h"

#include <atomic>

namespace qm::platform {

// Every connection comes from the one configured peer (or none); a test can
// make that process "exit" between the read and the check.
class FakePeerCredentials : public PeerCredentials {
public:
  std::optional<Peer> peerOf(int) const override {
    if (pid.load() == 0) {
      return std::nullopt;
    }
    Peer peer;
    peer.pid = pid.load();
    peer.startTimeMicros = 1;
    return peer;
  }
  bool stillSame(const Peer &) const override { return !exited.load(); }

  std::atomic<int> pid{0};
  std::atomic<bool> exited{false};
};

} // namespace qm::platform
