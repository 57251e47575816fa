#pragma once

#include "platform/PeerCredentials.h"

#include <atomic>
#include <functional>

namespace qm::platform {

// Every connection comes from the one configured peer (or none); a test can
// make that process "exit" between the read and the check, or run it in
// other namespaces or traced.
class FakePeerCredentials : public PeerCredentials {
public:
  std::optional<Peer> peerOf(int) const override {
    if (onPeerOf) {
      onPeerOf();
    }
    if (pid.load() == 0) {
      return std::nullopt;
    }
    Peer peer;
    peer.pid = pid.load();
    peer.uid = uid.load();
    peer.gid = gid.load();
    peer.startTimeMicros = 1;
    return peer;
  }
  bool stillSame(const Peer &) const override { return !exited.load(); }
  bool runsAsInstalled(const Peer &) const override { return !isolatedOrTraced.load(); }

  std::atomic<int> pid{0};
  std::atomic<bool> exited{false};
  std::atomic<std::uint32_t> uid{0};
  std::atomic<std::uint32_t> gid{0};
  std::atomic<bool> isolatedOrTraced{false};
  // Runs at each look, on the looking thread; set before the server starts.
  std::function<void()> onPeerOf;
};

} // namespace qm::platform
