#include "base/process/StopChannel.h"

#include "support/NamedThreadCount.h"
#include "support/WaitFor.h"

#include <atomic>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>
#include <vector>

namespace qm::signals {
namespace {

constexpr const char *waiterName = "stop-test";

sigset_t terminate() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  return signals;
}

// What went wrong in the test's child, as its exit status.
enum Outcome { fine = 0, noChannel = 3, wrongThreads = 4, wrongStops = 5 };

// Each case runs in a child of its own: the signals it blocks and sends are
// that process's.
void expectInChild(const std::function<Outcome()> &body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(body()), ::testing::ExitedWithCode(fine), "");
}

// A program without a loop of its own: the channel's thread takes the first
// stop, runs the stop once, and ends; a second stop is not taken again.
TEST(StopChannelDeathTest, TheWaiterTakesOneStopAndEnds) {
  for (const int sent : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sent);
    expectInChild([sent] {
      StopChannel::block(terminate());
      std::atomic<int> stops{0};
      std::atomic<int> taken{0};
      const auto channel = StopChannel::open(
          terminate(),
          [&](int signal) {
            taken = signal;
            ++stops;
          },
          waiterName, StopChannel::Waiter::retried);
      if (!channel) {
        return noChannel;
      }
      if (!testing::waitFor(10, [] { return testing::namedThreadCount(waiterName) == 1; })) {
        return wrongThreads;
      }
      ::kill(::getpid(), sent);
      ::kill(::getpid(), sent);
      if (!testing::waitFor(10, [] { return testing::namedThreadCount(waiterName) == 0; })) {
        return wrongThreads;
      }
      channel->close();
      return stops == 1 && taken == sent ? fine : wrongStops;
    });
  }
}

// Once a loop watches the channel, the waiter is gone and the loop takes the
// stop; a program that ends on its own closes the channel with no stop run.
TEST(StopChannelDeathTest, TheLoopTakesOverAndCloseEndsTheWaiter) {
  expectInChild([] {
    StopChannel::block(terminate());
    std::atomic<int> stops{0};
    const auto channel = StopChannel::open(
        terminate(), [&](int) { ++stops; }, waiterName, StopChannel::Waiter::once);
    if (!channel) {
      return noChannel;
    }
    std::vector<pollfd> fds;
    channel->watch(fds);
    if (testing::namedThreadCount(waiterName) != 0 || fds.size() != 1) {
      return wrongThreads;
    }
    ::kill(::getpid(), SIGTERM);
    if (::poll(fds.data(), fds.size(), 30000) == 1) {
      channel->ready(fds);
    }
    return stops == 1 ? fine : wrongStops;
  });
  expectInChild([] {
    StopChannel::block(terminate());
    std::atomic<int> stops{0};
    const auto channel = StopChannel::open(
        terminate(), [&](int) { ++stops; }, waiterName, StopChannel::Waiter::once);
    if (!channel) {
      return noChannel;
    }
    channel->close();
    if (testing::namedThreadCount(waiterName) != 0) {
      return wrongThreads;
    }
    return stops == 0 ? fine : wrongStops;
  });
}

} // namespace
} // namespace qm::signals
