#include "daemon/control/UnreadReplies.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace qm {
namespace {

// Handlers answering at once, their readers done as soon as the reply is
// written: every connection held is closed exactly once, by whichever
// handler finds it read or at the end.
TEST(UnreadRepliesTest, ConcurrentHandlersCloseEveryReadConnectionOnce) {
  constexpr std::size_t bound = 4;
  constexpr int handlers = 8;
  constexpr int repliesEach = 200;
  std::mutex lock;
  std::map<int, int> closes;
  std::atomic<int> held{0};
  {
    UnreadReplies unread({bound, 5}, {[](int) { return std::size_t{0}; },
                                      [&](int fd) {
                                        --held;
                                        std::lock_guard guard(lock);
                                        ++closes[fd];
                                      },
                                      [] { return 0.0; }});
    std::vector<std::thread> threads;
    for (int h = 0; h < handlers; ++h) {
      threads.emplace_back([&, h] {
        for (int i = 0; i < repliesEach; ++i) {
          ++held;
          unread.hold(h * repliesEach + i + 1);
        }
      });
    }
    for (auto &thread : threads) {
      thread.join();
    }
  }
  EXPECT_EQ(closes.size(), std::size_t{handlers * repliesEach});
  EXPECT_EQ(held.load(), 0) << "every held connection is closed by the end";
  for (const auto &[fd, count] : closes) {
    EXPECT_EQ(count, 1) << "fd " << fd;
  }
}

// A connection whose reader never reads costs only itself: it is let go when
// its time is up or, at the bound, when it is the one held longest; others
// are held meanwhile, and read ones go first.
TEST(UnreadRepliesTest, AnUnreadReplyIsLetGoByTimeOrBoundNeverTurningAnotherAway) {
  double now = 100;
  std::set<int> unreadFds;
  std::vector<int> closed;
  UnreadReplies unread({3, 5}, {[&](int fd) { return unreadFds.contains(fd) ? std::size_t{9} : 0; },
                                [&](int fd) { closed.push_back(fd); }, [&] { return now; }});
  unreadFds = {1, 2, 3, 4};
  EXPECT_FALSE(unread.hold(1));
  EXPECT_FALSE(unread.hold(2));
  EXPECT_FALSE(unread.hold(3));
  EXPECT_TRUE(closed.empty());
  EXPECT_EQ(unread.sweep(), 105) << "the first one's limit";

  // At the bound the one held longest goes; the new one is held.
  EXPECT_TRUE(unread.hold(4));
  EXPECT_EQ(closed, std::vector<int>{1});

  // Read: let go at the next look, oldest first.
  unreadFds.erase(2);
  now = 101;
  EXPECT_EQ(unread.sweep(), 105);
  EXPECT_EQ(closed, (std::vector<int>{1, 2}));

  // Time is up for the rest, read or not.
  now = 106.5;
  EXPECT_EQ(unread.sweep(), std::nullopt);
  EXPECT_EQ(closed, (std::vector<int>{1, 2, 3, 4}));
}

} // namespace
} // namespace qm
