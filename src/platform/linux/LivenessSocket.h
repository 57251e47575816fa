#pragma once

#include "base/files/Descriptor.h"
#include "base/log/RefusalLog.h"
#include "base/net/PolledChannel.h"
#include "base/share/AccountedSlots.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace qm::platform {

// Whether the daemon lives, told without the disk: the daemon listens on a
// socket only root can reach, made once at its start, and the content filter
// holds one connection to it. The connection needs no file, thread or process
// once made, and drops when the daemon's process ends, so a filter whose
// lease lapsed because the disk refused the daemon's writes can tell that
// from a daemon that is gone.
namespace livenessSocket {

inline constexpr const char *kSocketPath = "/var/run/com.corvanta.daemon.liveness";

// The daemon's side: a socket only root can reach, made once at the daemon's
// start. Each connection is taken and held until its peer ends, so however
// many filters start and end in one life of the daemon, the next one finds it
// alive. The descriptors for the connections are made at start and kept: a
// connection takes one in place of a spare and gives it back when it ends,
// so no shortage elsewhere in the daemon keeps a filter from it. Root's
// processes share the places, so no one process holds them all.
class Listener final : public PolledChannel {
public:
  static constexpr int maxConnections = 64;

  struct Made {
    std::unique_ptr<Listener> listener;
    // Why there is none.
    std::string failure;
  };
  // Binds and listens at `path` (mode 0600, a stale socket replaced); holds
  // the connections of `peerUid` alone. Connections let go at once (another
  // account's, or a process over its share) are told to `refusals` when given.
  static Made listen(const std::string &path, std::shared_ptr<log::RefusalLog> refusals = nullptr,
                     uid_t peerUid = 0);
  Listener(const Listener &) = delete;
  Listener &operator=(const Listener &) = delete;

  void watch(std::vector<pollfd> &fds) override;
  void ready(std::span<const pollfd> fds) override;

  int held() const { return held_.held(); }
  // Descriptors kept for connections to come.
  int spare() const { return static_cast<int>(spares_.size()); }

private:
  Listener(files::Descriptor listenFd, files::Descriptor nullFd,
           std::vector<files::Descriptor> spares, std::shared_ptr<log::RefusalLog> refusals,
           uid_t peerUid);
  void acceptPending();
  void admit(files::Descriptor connection);
  // Told of a connection already let go.
  void refuse(std::optional<std::uint32_t> account, std::string_view why);
  // The connection ended; its descriptor becomes a spare.
  void release(files::Descriptor connection);
  // Spares closed or made so that spares and held connections stay at the bound.
  void balance();

  // Closed last, after the connections, the spares and /dev/null, in the
  // reverse of their order here.
  const files::Descriptor listenFd_;
  // /dev/null, copied into every spare.
  const files::Descriptor nullFd_;
  std::vector<files::Descriptor> spares_;
  // The connections, each in a place of its process's share, oldest first.
  AccountedSlots<files::Descriptor> held_{maxConnections};
  std::shared_ptr<log::RefusalLog> refusals_;
  const uid_t peerUid_;
};

// The filter's side.
class Probe {
public:
  // `now` gives monotonic seconds; a lost or refused connection is tried
  // again at most once a second.
  Probe(std::string path, std::function<double()> now, uid_t daemonUid = 0);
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
  files::Descriptor fd_;
  double lastAttempt_ = -1e18;
};

} // namespace livenessSocket
} // namespace qm::platform
