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
          unread.hold(h * repliesEach + i + 1, unread.place());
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
  EXPECT_FALSE(unread.hold(1, unread.place()));
  EXPECT_FALSE(unread.hold(2, unread.place()));
  EXPECT_FALSE(unread.hold(3, unread.place()));
  EXPECT_TRUE(closed.empty());
  EXPECT_EQ(unread.sweep(), 105) << "the first one's limit";

  // At the bound the one held longest goes; the new one is held.
  EXPECT_TRUE(unread.hold(4, unread.place()));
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

// Handlers race from their write to their hold: one that began writing
// first may hold after others. The bound lets go of connections in the order
// their replies began, whatever the order of the holds, so a reply written
// before the bound was reached is never kept past the newer ones.
TEST(UnreadRepliesTest, TheBoundLetsGoInTheOrderRepliesBeganNotTheOrderOfHolds) {
  struct Case {
    const char *name;
    // Connections 0..4 take their places in order; they are held in this one.
    std::vector<int> holds;
    std::vector<int> closedAtTheBound;
  };
  const Case cases[] = {
      {"in order", {0, 1, 2, 3, 4}, {0, 1}},
      {"the second overtaken by two", {0, 2, 3, 1, 4}, {0, 1}},
      {"the second held last", {0, 2, 3, 4, 1}, {0, 1}},
      {"the first held last", {1, 2, 3, 4, 0}, {1, 0}},
      {"all reversed", {4, 3, 2, 1, 0}, {1, 0}},
  };
  for (const auto &c : cases) {
    std::vector<int> closed;
    UnreadReplies unread({3, 5}, {[](int) { return std::size_t{9}; },
                                  [&](int fd) { closed.push_back(fd); }, [] { return 100.0; }});
    std::vector<UnreadReplies::Place> places;
    for (int i = 0; i < 5; ++i) {
      places.push_back(unread.place());
    }
    for (const int fd : c.holds) {
      unread.hold(fd, places[static_cast<std::size_t>(fd)]);
    }
    EXPECT_EQ(closed, c.closedAtTheBound) << c.name;
  }
}

} // namespace
} // namespace qm
