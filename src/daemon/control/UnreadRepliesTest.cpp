#include "daemon/control/UnreadReplies.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace qm {
namespace {

// Handlers of one user answering at once, their readers done as soon as the
// reply is written: every connection held is closed exactly once, by
// whichever handler finds it read or at the end.
TEST(UnreadRepliesTest, ConcurrentHandlersCloseEveryReadConnectionOnce) {
  constexpr std::size_t bound = 4;
  constexpr int handlers = 8;
  constexpr int repliesEach = 200;
  std::mutex lock;
  std::map<int, int> closes;
  std::atomic<int> held{0};
  {
    UnreadReplies unread(bound, {[](int) { return std::size_t{0}; },
                                 [&](int fd) {
                                   --held;
                                   std::lock_guard guard(lock);
                                   ++closes[fd];
                                 }});
    std::vector<std::thread> threads;
    for (int h = 0; h < handlers; ++h) {
      threads.emplace_back([&, h] {
        for (int i = 0; i < repliesEach; ++i) {
          if (!unread.admit(1000)) {
            continue;
          }
          if (i % 5 == 0) {
            unread.cancel(1000);
          } else {
            ++held;
            unread.hold(1000, h * repliesEach + i + 1);
          }
        }
      });
    }
    for (auto &thread : threads) {
      thread.join();
    }
  }
  EXPECT_GT(closes.size(), std::size_t{bound});
  EXPECT_EQ(held.load(), 0) << "every held connection is closed by the end";
  for (const auto &[fd, count] : closes) {
    EXPECT_EQ(count, 1) << "fd " << fd;
  }
}

} // namespace
} // namespace qm
