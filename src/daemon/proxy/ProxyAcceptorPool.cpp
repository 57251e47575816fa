/*
 * Keeps threads blocked in accept on one socket and has each serve what it takes. The keeper
 * sleeps in keepOnce() until idle_ plus starting_ falls below minIdle, then spawns acceptLoop()
 * threads to fill the gap; a thread that takes a connection wakes it through changed_ if too few
 * remain. lock_ guards both counts and stopped_, and is not held during accept, serve or spawn.
 */
#include "daemon/proxy/ProxyAcceptorPool.h"

#include <cerrno>
#include <chrono>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace qm {

namespace {

// The wait's tick ended, another thread took the connection, or it went
// before it was taken.
bool lostRace(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED;
}

} // namespace

std::shared_ptr<ProxyAcceptorPool> ProxyAcceptorPool::start(files::Descriptor listenFD,
                                                            Config config) {
  auto pool = std::shared_ptr<ProxyAcceptorPool>(
      new ProxyAcceptorPool(std::move(listenFD), std::move(config)));
  // The thread's function shares ownership of the pool, so dropping the returned pointer does not
  // end the keeper; stop() does.
  if (!pool->config_.spawn("metered-proxy-pool", [pool] { pool->keep(); })) {
    return nullptr;
  }
  return pool;
}

ProxyAcceptorPool::ProxyAcceptorPool(files::Descriptor listenFD, Config config)
    : listenFD_(std::move(listenFD)), config_(std::move(config)) {}

void ProxyAcceptorPool::stop() {
  {
    std::lock_guard guard(lock_);
    // Set before the shutdown, so a thread woken from accept finds it and leaves instead of
    // reporting a failure.
    stopped_ = true;
  }
  changed_.notify_all();
  // Wakes every thread blocked in accept: the socket stops listening, and
  // an accept made after this fails at once.
  ::shutdown(listenFD_.get(), SHUT_RDWR);
}

int ProxyAcceptorPool::idleThreads() const {
  std::lock_guard guard(lock_);
  return idle_;
}

void ProxyAcceptorPool::keep() {
  if (config_.makeUrgent) {
    config_.makeUrgent();
  }
  while (keepOnce()) {
  }
}

bool ProxyAcceptorPool::keepOnce() {
  int missing = 0;
  {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [this] { return stopped_ || idle_ + starting_ < config_.minIdle; });
    if (stopped_) {
      return false;
    }
    missing = config_.minIdle - idle_ - starting_;
    if (missing > 0) {
      // Counted before they run, or the next round would order them again: with minIdle 2 and none
      // idle, 2 are now starting and the keeper sleeps.
      starting_ += missing;
    }
  }
  for (int i = 0; i < missing; ++i) {
    const bool started =
        config_.spawn("metered-proxy-conn", [self = shared_from_this()] { self->acceptLoop(); });
    if (!started) {
      std::unique_lock guard(lock_);
      // Gives back the threads that will not come: of 2 missing, a failure on the second returns
      // 1, as the first lowers the count itself in acceptLoop().
      starting_ -= missing - i;
      // Tried again a tick later rather than at once, which would spin.
      changed_.wait_for(guard, std::chrono::milliseconds(config_.tickMilliseconds),
                        [this] { return stopped_; });
      return !stopped_;
    }
  }
  return true;
}

bool ProxyAcceptorPool::leaveIdleLocked() {
  --idle_;
  return idle_ + starting_ < config_.minIdle;
}

void ProxyAcceptorPool::acceptLoop() {
  {
    // Moving from starting to idle under one lock keeps the sum from dipping, which could make the
    // keeper start a thread too many.
    std::lock_guard guard(lock_);
    --starting_;
    if (stopped_) {
      return;
    }
    ++idle_;
  }
  if (config_.makeUrgent) {
    config_.makeUrgent();
  }
  for (;;) {
    // A blocking accept wakes one waiting thread per connection (poll would
    // wake them all, each then failing to accept); a stop wakes them all.
    const std::uint64_t attempt = ++acceptAttempts_;
    files::Descriptor accepted(config_.acceptConnection
                                   ? config_.acceptConnection(listenFD_.get())
                                   : ::accept4(listenFD_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // Read before the lock and later calls can overwrite errno.
    const int error = errno;
    {
      std::lock_guard guard(lock_);
      if (stopped_) {
        --idle_;
        return;
      }
    }
    if (!accepted.valid()) {
      if (!lostRace(error) && config_.acceptFailed) {
        config_.acceptFailed(error, acceptAttempts_.load());
      }
      // Still counted as idle, since it goes straight back to accept.
      continue;
    }
    bool topUp = false;
    {
      std::lock_guard guard(lock_);
      // Done before serving, so a replacement can start while this thread is busy.
      topUp = leaveIdleLocked();
    }
    if (topUp) {
      changed_.notify_all();
    }
    const bool ownerLives = config_.serve(std::move(accepted), attempt);
    {
      std::lock_guard guard(lock_);
      // This thread already left the idle count, so it can end without adjusting it. With maxIdle
      // 4, it stays if 3 are waiting and ends if 4 are.
      if (!ownerLives || stopped_ || idle_ >= config_.maxIdle) {
        return;
      }
      ++idle_;
    }
    if (config_.makeUrgent) {
      config_.makeUrgent();
    }
  }
}

ProxyAcceptorPool::Spawn ProxyAcceptorPool::detachedThreads(std::size_t stackBytes) {
  return [stackBytes](const char *name, std::function<void()> body) {
    struct Start {
      std::string name;
      std::function<void()> body;
    };
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
      return false;
    }
    pthread_attr_setstacksize(&attributes, stackBytes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    auto *start = new Start{name, std::move(body)};
    pthread_t thread;
    const int rc = pthread_create(
        &thread, &attributes,
        [](void *raw) -> void * {
          std::unique_ptr<Start> start(static_cast<Start *>(raw));
          // Linux allows 15 characters and rejects longer names, so "metered-proxy-conn" shows as
          // "metered-proxy-c".
          pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
          start->body();
          return nullptr;
        },
        start);
    pthread_attr_destroy(&attributes);
    if (rc != 0) {
      // The new thread frees `start` itself; with no thread, it is still owned here.
      delete start;
      return false;
    }
    return true;
  };
}

} // namespace qm
