#include "content-filter/AccountsWatch.h"

#include "base/dispatch/ManualExecutor.h"
#include "platform/fakes/FakeFileWatch.h"
#include "platform/fakes/FakeUsers.h"

#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace qm {
namespace {

using Accounts = std::vector<std::uint32_t>;

class AccountsWatchTest : public ::testing::Test {
protected:
  std::shared_ptr<AccountsWatch> start() {
    return AccountsWatch::start(users_, fileWatch_, executor_.makeSerialQueue("accounts"),
                                [this](const Accounts &accounts) { placed_.push_back(accounts); });
  }
  void add(std::uint32_t uid) { users_->database.push_back({"u" + std::to_string(uid), uid, "/"}); }

  dispatch::ManualExecutor executor_;
  std::shared_ptr<platform::FakeUsers> users_ = std::make_shared<platform::FakeUsers>();
  std::shared_ptr<fakes::FakeFileWatch> fileWatch_ = std::make_shared<fakes::FakeFileWatch>();
  std::vector<Accounts> placed_;
};

// An account made is placed as soon as the database's folder tells of it,
// with no time passing: its first flows take its own queue.
TEST_F(AccountsWatchTest, AnAccountMadeIsPlacedAsTheDatabaseChanges) {
  add(1001);
  const auto watch = start();
  executor_.runUntilIdle();
  ASSERT_EQ(placed_, (std::vector<Accounts>{{1001}}));
  EXPECT_TRUE(watch->watching());
  EXPECT_EQ(fileWatch_->watched, (std::vector<std::vector<std::string>>{{"/etc"}}));
  add(1002);
  fileWatch_->fire();
  executor_.runUntilIdle();
  EXPECT_EQ(placed_.back(), (Accounts{1001, 1002}));
}

// A burst of events before the look runs makes one look, which reads the
// database as it is then.
TEST_F(AccountsWatchTest, ABurstOfChangesIsOneLook) {
  const auto watch = start();
  executor_.runUntilIdle();
  placed_.clear();
  for (std::uint32_t uid = 2001; uid <= 2016; ++uid) {
    add(uid);
    fileWatch_->fire();
  }
  executor_.runUntilIdle();
  ASSERT_EQ(placed_.size(), 1u);
  EXPECT_EQ(placed_[0].size(), 16u);
  add(2017);
  fileWatch_->fire();
  executor_.runUntilIdle();
  EXPECT_EQ(placed_.size(), 2u);
}

// Accounts no file tells of (a directory service's), and every account
// where the folder cannot be watched, are placed at the next look.
TEST_F(AccountsWatchTest, AccountsNoFileTellsOfArePlacedAtTheNextLook) {
  for (const bool failing : {false, true}) {
    fileWatch_->failing = failing;
    placed_.clear();
    const auto watch = start();
    executor_.runUntilIdle();
    EXPECT_EQ(watch->watching(), !failing);
    add(failing ? 3002 : 3001);
    executor_.advance(AccountsWatch::lookEverySeconds - 0.5);
    EXPECT_EQ(placed_.size(), 1u) << failing;
    executor_.advance(0.5);
    ASSERT_EQ(placed_.size(), 2u) << failing;
    EXPECT_EQ(placed_.back(), failing ? (Accounts{3001, 3002}) : (Accounts{3001})) << failing;
  }
}

// Once the watch is gone, neither its folder's events nor its timer look.
TEST_F(AccountsWatchTest, AGoneWatchLooksNoMore) {
  auto watch = start();
  executor_.runUntilIdle();
  placed_.clear();
  watch.reset();
  fileWatch_->fire();
  executor_.advance(10 * AccountsWatch::lookEverySeconds);
  EXPECT_TRUE(placed_.empty());
}

// Stopped while a look places accounts on a real queue: the look has ended
// when stop returns, so what it places into may go, and no look begins
// after, neither the folder's nor the timer's.
TEST_F(AccountsWatchTest, AStoppedWatchHasEndedItsLookAndLooksNoMore) {
  add(1001);
  std::promise<void> placing;
  // Held shut until the stop is called: a stop that does not wait returns
  // while the look is still held.
  std::promise<void> gate;
  std::shared_future<void> gateOpen = gate.get_future().share();
  std::atomic<int> looks{0};
  std::atomic<bool> firstEnded{false};
  const auto queue = dispatch::SerialQueue::create("accounts-stopped");
  const auto watch = AccountsWatch::start(users_, fileWatch_, queue, [&](const Accounts &) {
    if (looks++ == 0) {
      placing.set_value();
      gateOpen.wait();
      firstEnded = true;
    }
  });
  placing.get_future().wait();
  gate.set_value();
  watch->stop();
  EXPECT_TRUE(firstEnded);
  fileWatch_->fire();
  watch->lookNowAndLater();
  queue->sync([] {});
  EXPECT_EQ(looks, 1);
}

} // namespace
} // namespace qm
