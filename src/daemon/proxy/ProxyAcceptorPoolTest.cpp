#include "daemon/proxy/ProxyAcceptorPool.h"

#include "base/files/Descriptor.h"
#include "support/ProxyClient.h"
#include "support/WaitFor.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace qm {
namespace {

using testing::connectLoopbackPort;
using testing::listenLoopbackPort;

// A pool whose threads are counted while they live, serving by closing.
struct PoolRig {
  explicit PoolRig(int tickMilliseconds,
                   std::function<void(ProxyAcceptorPool::Config &)> adjust = {}) {
    const int fd = listenLoopbackPort(port);
    EXPECT_GE(fd, 0);
    ProxyAcceptorPool::Config config;
    config.tickMilliseconds = tickMilliseconds;
    config.serve = [firstAttempt = firstAttempt](files::Descriptor, std::uint64_t attempt) {
      std::uint64_t none = 0;
      firstAttempt->compare_exchange_strong(none, attempt);
      return true;
    };
    config.acceptFailed = [failureMark = failureMark](int, std::uint64_t latestBegun) {
      std::uint64_t none = 0;
      failureMark->compare_exchange_strong(none, latestBegun);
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
    if (adjust) {
      adjust(config);
    }
    pool = ProxyAcceptorPool::start(files::Descriptor(fd), std::move(config));
  }

  std::uint16_t port = 0;
  std::shared_ptr<std::atomic<int>> live = std::make_shared<std::atomic<int>>(0);
  // The number of the accept call that took the first connection; 0 before.
  std::shared_ptr<std::atomic<std::uint64_t>> firstAttempt =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  // The number the first failed accept call was marked with; 0 before.
  std::shared_ptr<std::atomic<std::uint64_t>> failureMark =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<ProxyAcceptorPool> pool;
};

// At rest nothing wakes: the idle threads make one accept call each and the
// keeper waits for a change, however short the retry tick. A stop ends them
// all at once, not after a tick.
TEST(ProxyAcceptorPool, WaitsWithoutWakingAndEndsAtOnceOnStop) {
  PoolRig rig(/*tickMilliseconds=*/5);
  ASSERT_TRUE(rig.pool);
  ASSERT_TRUE(qm::testing::waitFor(10, [&] { return rig.pool->idleThreads() == 2; }));
  // Long enough for a thread waking each tick to have woken many times.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  files::Descriptor client(connectLoopbackPort(rig.port));
  ASSERT_TRUE(qm::testing::waitFor(10, [&] { return *rig.firstAttempt != 0; }));
  client.reset();
  EXPECT_LE(*rig.firstAttempt, 2U);

  PoolRig slow(/*tickMilliseconds=*/3'600'000);
  ASSERT_TRUE(slow.pool);
  ASSERT_TRUE(qm::testing::waitFor(10, [&] { return slow.pool->idleThreads() == 2; }));
  slow.pool->stop();
  EXPECT_TRUE(qm::testing::waitFor(10, [&] { return *slow.live == 0; }));
  EXPECT_EQ(slow.pool->idleThreads(), 0);
  rig.pool->stop();
  EXPECT_TRUE(qm::testing::waitFor(10, [&] { return *rig.live == 0; }));
}

// Accept calls that run in a set order across two threads: the first, begun
// first, fails for want of descriptors only after the second has taken the
// last one and its connection was served. Later calls wait for the end.
class OrderedAccepts {
public:
  int accept() {
    std::unique_lock guard(lock_);
    const int call = ++calls_;
    changed_.notify_all();
    if (call == 1) {
      changed_.wait(guard, [this] { return served_ || ended_; });
      errno = EMFILE;
      return -1;
    }
    if (call == 2) {
      return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    }
    changed_.wait(guard, [this] { return ended_; });
    errno = EINTR;
    return -1;
  }
  // The second thread starts only once the first one's call has begun, so
  // the pool numbered the first call below the second.
  void awaitFirstCall() {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [this] { return calls_ >= 1 || ended_; });
  }
  void noteServed() {
    std::lock_guard guard(lock_);
    served_ = true;
    changed_.notify_all();
  }
  void end() {
    std::lock_guard guard(lock_);
    ended_ = true;
    changed_.notify_all();
  }

private:
  std::mutex lock_;
  std::condition_variable changed_;
  int calls_ = 0;
  bool served_ = false;
  bool ended_ = false;
};

// A call that began before another, and fails after that other took the last
// descriptor, is marked with the later call's number: that success says
// nothing of the descriptors after the failure, so it must not end the
// episode and have the next failure logged again.
TEST(ProxyAcceptorPool, AFailureIsMarkedWithTheLatestAcceptBegunWhenItReturned) {
  const auto accepts = std::make_shared<OrderedAccepts>();
  const auto servedAttempt = std::make_shared<std::atomic<std::uint64_t>>(0);
  PoolRig rig(/*tickMilliseconds=*/3'600'000, [&](ProxyAcceptorPool::Config &config) {
    config.acceptConnection = [accepts](int) { return accepts->accept(); };
    config.serve = [accepts, servedAttempt](files::Descriptor accepted, std::uint64_t attempt) {
      accepted.reset();
      servedAttempt->store(attempt);
      accepts->noteServed();
      return true;
    };
    config.spawn = [accepts, started = std::make_shared<int>(0),
                    inner = config.spawn](const char *name, std::function<void()> body) {
      if (++*started == 3) {
        accepts->awaitFirstCall();
      }
      return inner(name, std::move(body));
    };
  });
  ASSERT_TRUE(rig.pool);
  ASSERT_TRUE(qm::testing::waitFor(10, [&] { return *rig.failureMark != 0; }));
  EXPECT_NE(*servedAttempt, 0U);
  EXPECT_GE(*rig.failureMark, *servedAttempt);
  rig.pool->stop();
  accepts->end();
  EXPECT_TRUE(qm::testing::waitFor(10, [&] { return *rig.live == 0; }));
}

} // namespace
} // namespace qm
