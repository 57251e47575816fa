#pragma once

#include <functional>
#include <utility>

namespace qm {

// The registry of live metered-proxy tunnels. Only what the engine needs
// today: the socket operations it is built with and the reset of every
// tunnel. No tunnel is registered until the metered proxy server exists.
class TunnelRegistry {
public:
  // How a tunnel's socket is reset, shut down and closed.
  struct SocketOps {
    std::function<void(int fd)> abortiveReset;
    std::function<void(int fd)> shutdown;
    std::function<void(int fd)> close;
  };

  explicit TunnelRegistry(SocketOps ops = {}) : ops_(std::move(ops)) {}

  // Resets every live tunnel; returns how many there were.
  int abortiveKillAll() { return 0; }

private:
  SocketOps ops_;
};

} // namespace qm
