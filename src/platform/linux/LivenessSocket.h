#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <sys/types.h>

namespace qm::platform {

// Whether the daemon lives, told without the disk: the daemon listens on a
// socket only root can reach, made once at its start, and the content filter
// holds one connection to it. The connection needs no file, thread or process
// once made, and drops when the daemon's process ends, so a filter whose
// lease lapsed because the disk refused the daemon's writes can tell that
// from a daemon that is gone.
namespace livenessSocket {

inline constexpr const char *kSocketPath = "/var/run/com.corvanta.daemon.liveness";

// The daemon's side: binds and listens at `path` (mode 0600, a stale one
// replaced) and keeps the socket open for the life of the process. The
// connections are never read or accepted: the backlog holds them, and only
// root can make one. Empty on success, else why not.
std::string listenFor(const std::string &path);

// The filter's side.
class Probe {
public:
  // `now` gives monotonic seconds; a lost or refused connection is tried
  // again at most once a second.
  Probe(std::string path, std::function<double()> now, uid_t daemonUid = 0);
  ~Probe();
  Probe(const Probe &) = delete;
  Probe &operator=(const Probe &) = delete;

  // True while a connection to a listener of the daemon's uid stands.
  bool alive();

private:
  void connectIfDue();

  const std::string path_;
  const std::function<double()> now_;
  const uid_t daemonUid_;
  std::mutex lock_;
  int fd_ = -1;
  double lastAttempt_ = -1e18;
};

} // namespace livenessSocket
} // namespace qm::platform
