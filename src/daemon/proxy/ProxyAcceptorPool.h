#pragma once

#include "base/files/Descriptor.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace qm {

// Threads that wait on a listening socket themselves and serve what they
// accept on the spot, so a new connection meets a thread that is already
// running: no hand-off from an accepting thread and no thread start on the way
// to the first reply. A keeper thread tops up the idle ones in the background;
// a thread that finishes its connection waits for the next one unless enough
// others already do. No thread holds the owner: it is reached through `serve`.
class ProxyAcceptorPool : public std::enable_shared_from_this<ProxyAcceptorPool> {
public:
  // Starts a detached thread with a small stack; false when none could start.
  using Spawn = std::function<bool(const char *name, std::function<void()> body)>;

  struct Config {
    int minIdle = 2;
    int maxIdle = 4;
    // How long the keeper waits before it tries again to start a thread
    // that could not start. Nothing else waits with a time-out: at rest no
    // thread wakes.
    int tickMilliseconds = 1000;
    // Serves one accepted connection (a blocking socket) on the accepting
    // thread and owns it from then on; false when the owner is gone. Accept
    // calls are numbered in the order they are made (`attempt`), across threads.
    std::function<bool(files::Descriptor fd, std::uint64_t attempt)> serve;
    // accept() failed with `error` (not a lost race); may pause the thread.
    // `latestBegun` is the number of the latest accept call begun when this
    // one returned: a call that waited long may fail after a later-numbered
    // one took the last descriptor, so only a call numbered above it began
    // after the failure.
    std::function<void(int error, std::uint64_t latestBegun)> acceptFailed;
    // Makes the calling thread urgent: on the keeper when it starts (the
    // threads it starts inherit its urgency, so a top-up is ready at once)
    // and on each thread every time it starts to wait for a connection
    // (`serve` may have changed it).
    std::function<void()> makeUrgent;
    Spawn spawn;
    // Takes a connection from the listening socket as accept4 does, errno
    // set on failure; the system's accept4 when empty.
    std::function<int(int listenFD)> acceptConnection;
  };

  // Takes `listenFD`, a blocking listening socket (closed when the last
  // thread is done with it), and starts the keeper, which starts the first
  // idle threads.
  static std::shared_ptr<ProxyAcceptorPool> start(files::Descriptor listenFD, Config config);
  ProxyAcceptorPool(const ProxyAcceptorPool &) = delete;
  ProxyAcceptorPool &operator=(const ProxyAcceptorPool &) = delete;

  // Stops listening; every thread ends at once, or after the connection it
  // serves.
  void stop();
  int idleThreads() const;

  // A detached thread with a stack of `stackBytes`.
  static Spawn detachedThreads(std::size_t stackBytes);

private:
  ProxyAcceptorPool(files::Descriptor listenFD, Config config);

  void keep();
  // True when the keeper should go on.
  bool keepOnce();
  void acceptLoop();
  // Leaves the idle count; true when the keeper should top it up.
  bool leaveIdleLocked();

  const files::Descriptor listenFD_;
  const Config config_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  bool stopped_ = false;
  int idle_ = 0;
  int starting_ = 0;
  std::atomic<std::uint64_t> acceptAttempts_{0};
};

} // namespace qm
