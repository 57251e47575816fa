#include "daemon/proxy/ProxyAcceptorPool.h"

#include "support/ProxyClient.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace qm {
namespace {

using testing::connectLoopbackPort;
using testing::listenLoopbackPort;

template <class Predicate> bool eventually(Predicate predicate) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A pool whose threads are counted while they live, serving by closing.
struct PoolRig {
  explicit PoolRig(int tickMilliseconds) {
    const int fd = listenLoopbackPort(port);
    EXPECT_GE(fd, 0);
    ProxyAcceptorPool::Config config;
    config.tickMilliseconds = tickMilliseconds;
    config.serve = [firstAttempt = firstAttempt](int accepted, std::uint64_t attempt) {
      std::uint64_t none = 0;
      firstAttempt->compare_exchange_strong(none, attempt);
      ::close(accepted);
      return true;
    };
    config.spawn = [live = live, inner = ProxyAcceptorPool::detachedThreads(256 * 1024)](
                       const char *name, std::function<void()> body) {
      ++*live;
      const bool started = inner(name, [live, body = std::move(body)] {
        body();
        --*live;
      });
      if (!started) {
        --*live;
      }
      return started;
    };
    pool = ProxyAcceptorPool::start(fd, std::move(config));
  }

  std::uint16_t port = 0;
  std::shared_ptr<std::atomic<int>> live = std::make_shared<std::atomic<int>>(0);
  // The number of the accept call that took the first connection; 0 before.
  std::shared_ptr<std::atomic<std::uint64_t>> firstAttempt =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<ProxyAcceptorPool> pool;
};

// At rest nothing wakes: the idle threads make one accept call each and the
// keeper waits for a change, however short the retry tick. A stop ends them
// all at once, not after a tick.
TEST(ProxyAcceptorPool, WaitsWithoutWakingAndEndsAtOnceOnStop) {
  PoolRig rig(/*tickMilliseconds=*/5);
  ASSERT_TRUE(rig.pool);
  ASSERT_TRUE(eventually([&] { return rig.pool->idleThreads() == 2; }));
  // Long enough for a thread waking each tick to have woken many times.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const int fd = connectLoopbackPort(rig.port);
  ASSERT_TRUE(eventually([&] { return *rig.firstAttempt != 0; }));
  ::close(fd);
  EXPECT_LE(*rig.firstAttempt, 2U);

  PoolRig slow(/*tickMilliseconds=*/3'600'000);
  ASSERT_TRUE(slow.pool);
  ASSERT_TRUE(eventually([&] { return slow.pool->idleThreads() == 2; }));
  slow.pool->stop();
  EXPECT_TRUE(eventually([&] { return *slow.live == 0; }));
  EXPECT_EQ(slow.pool->idleThreads(), 0);
  rig.pool->stop();
  EXPECT_TRUE(eventually([&] { return *rig.live == 0; }));
}

} // namespace
} // namespace qm
