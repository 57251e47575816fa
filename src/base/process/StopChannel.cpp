/*
 * Delivers the first stop signal to a callback, from either a waiter thread or a poll loop. open()
 * starts the waiter, which polls the signal descriptor together with a wake event. The first
 * watch() wakes and joins that thread before offering the descriptor to the loop, so the two do
 * not read it at the same time.
 */
#include "base/process/StopChannel.h"

#include "base/dispatch/ThreadName.h"
#include "base/dispatch/ThreadStart.h"
#include "base/net/PollUntil.h"
#include "base/process/SignalDescriptor.h"

#include <pthread.h>

namespace qm::signals {

void StopChannel::block(const sigset_t &signals) { pthread_sigmask(SIG_BLOCK, &signals, nullptr); }

std::shared_ptr<StopChannel> StopChannel::open(const sigset_t &signals,
                                               std::function<void(int)> onStop,
                                               const char *waiterName, Waiter waiter) {
  files::Descriptor descriptor = openDescriptor(signals);
  auto takenOver = net::WakeEvent::make();
  if (!descriptor || !takenOver) {
    return nullptr;
  }
  auto channel = std::make_shared<StopChannel>(std::move(descriptor), std::move(*takenOver),
                                               std::move(onStop));
  // The thread holds a plain pointer, since a shared one would make the channel keep itself alive.
  // The destructor joins the thread, so the pointer stays valid while it runs.
  auto body = [raw = channel.get(), waiterName] {
    dispatch::detail::nameCurrentThread(waiterName);
    raw->waitUntilTakenOver();
  };
  auto thread = waiter == Waiter::retried
                    ? dispatch::threads::startRetrying(std::move(body), waiterName)
                    : dispatch::threads::start(std::move(body));
  if (!thread) {
    return nullptr;
  }
  channel->waiter_ = std::move(*thread);
  return channel;
}

StopChannel::StopChannel(files::Descriptor signals, net::WakeEvent takenOver,
                         std::function<void(int)> onStop)
    : signals_(std::move(signals)), takenOver_(std::move(takenOver)), onStop_(std::move(onStop)) {}

StopChannel::~StopChannel() { close(); }

void StopChannel::watch(std::vector<pollfd> &fds) {
  close();
  fds.push_back({signals_.get(), POLLIN, 0});
}

void StopChannel::ready(std::span<const pollfd> fds) {
  if (fds.size() == 1 && (fds[0].revents & POLLIN) != 0) {
    takeOne();
  }
}

// Later calls find nothing to join and do nothing. The waiter's own thread must not call this, as
// a thread cannot join itself.
void StopChannel::close() {
  if (waiter_.joinable()) {
    takenOver_.signal();
    waiter_.join();
  }
}

void StopChannel::waitUntilTakenOver() {
  for (;;) {
    pollfd fds[] = {{signals_.get(), POLLIN, 0}, {takenOver_.fd(), POLLIN, 0}};
    if (net::pollAll(fds, -1) <= 0) {
      continue;
    }
    // Signals are looked at before the wake event, so a stop that arrives together with a takeover
    // is still taken here.
    if ((fds[0].revents & POLLIN) != 0 && takeOne()) {
      return;
    }
    if (fds[1].revents != 0) {
      return;
    }
  }
}

bool StopChannel::takeOne() {
  const auto taken = signals::takeOne(signals_);
  if (!taken) {
    return false;
  }
  // A second signal is still consumed and reported as taken, but the callback does not run again.
  std::call_once(stopped_, onStop_, *taken);
  return true;
}

} // namespace qm::signals
