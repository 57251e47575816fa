#pragma once

#include "base/files/Descriptor.h"
#include "base/net/PolledChannel.h"
#include "base/net/WakeEvent.h"

#include <csignal>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace qm::signals {

// The signals that ask a program of ours to stop, read from a descriptor and
// never taken by a handler, so the program ends its own way (logged, its
// rules taken down) on whichever thread reads them. A thread of the
// channel's own waits for them until a poll loop the program runs anyway
// first watches the channel; from then on that loop takes them, and no
// thread waits for them alone. A program with no such loop keeps the thread.
class StopChannel final : public PolledChannel {
public:
  enum class Waiter {
    // A refused thread start is tried again until one is had.
    retried,
    // A refused start gives no channel: the caller unblocks the signals.
    once,
  };

  // Blocks `signals` in the calling thread and every thread it starts from
  // now on. Call on the main thread before any other thread exists.
  static void block(const sigset_t &signals);

  // Takes `signals` (blocked by block()) from now on: `onStop` runs with the
  // first one that arrives, once, on the waiter's thread or the loop's. None
  // when no descriptor, or with Waiter::once no thread, can be had.
  static std::shared_ptr<StopChannel> open(const sigset_t &signals,
                                           std::function<void(int signal)> onStop,
                                           const char *waiterName, Waiter waiter);

  StopChannel(files::Descriptor signals, net::WakeEvent takenOver, std::function<void(int)> onStop);
  ~StopChannel() override;
  StopChannel(const StopChannel &) = delete;
  StopChannel &operator=(const StopChannel &) = delete;

  // The first watch takes the signals over from the waiter.
  void watch(std::vector<pollfd> &fds) override;
  void ready(std::span<const pollfd> fds) override;

  // Ends the waiter, for a program that ends on its own: no stop is taken
  // after it returns.
  void close();

private:
  void waitUntilTakenOver();
  // True once a stop was taken (and its `onStop` has run).
  bool takeOne();

  files::Descriptor signals_;
  net::WakeEvent takenOver_;
  std::function<void(int)> onStop_;
  std::once_flag stopped_;
  std::thread waiter_;
};

} // namespace qm::signals
