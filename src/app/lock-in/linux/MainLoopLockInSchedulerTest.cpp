#include "app/lock-in/linux/MainLoopLockInScheduler.h"

#include <gtest/gtest.h>

#include <vector>

namespace qm {
namespace {

// A context of the test's own, run by hand: no real time passes, the only
// sources that can fire are those due at once.
class MainLoopLockInSchedulerTest : public ::testing::Test {
protected:
  ~MainLoopLockInSchedulerTest() override { g_main_context_unref(context); }

  void runDue() {
    while (g_main_context_iteration(context, FALSE)) {
    }
  }

  GMainContext *context = g_main_context_new();
  std::vector<int> ran;
};

TEST_F(MainLoopLockInSchedulerTest, OnlyTheNewestActionRunsAndOnlyOnce) {
  MainLoopLockInScheduler scheduler(context);
  scheduler.schedule(3600, [&] { ran.push_back(1); });
  scheduler.schedule(0, [&] { ran.push_back(2); });
  g_main_context_iteration(context, TRUE);
  runDue();
  EXPECT_EQ(ran, std::vector<int>{2});
  EXPECT_FALSE(scheduler.hasPendingAction());
  EXPECT_FALSE(g_main_context_pending(context)) << "the older timeout is gone from the context";
}

TEST_F(MainLoopLockInSchedulerTest, AnActionMayScheduleItsSuccessor) {
  MainLoopLockInScheduler scheduler(context);
  scheduler.schedule(0, [&] {
    ran.push_back(1);
    scheduler.schedule(3600, [&] { ran.push_back(2); });
  });
  g_main_context_iteration(context, TRUE);
  EXPECT_EQ(ran, std::vector<int>{1});
  EXPECT_TRUE(scheduler.hasPendingAction());
}

// Timeouts stand still while the machine sleeps: a wake runs the pending
// action at once.
TEST_F(MainLoopLockInSchedulerTest, WakeRunsThePendingActionNow) {
  MainLoopLockInScheduler scheduler(context);
  scheduler.systemDidWake();
  runDue();
  EXPECT_TRUE(ran.empty()) << "nothing pending, nothing run";
  scheduler.schedule(3600, [&] { ran.push_back(1); });
  scheduler.systemDidWake();
  g_main_context_iteration(context, TRUE);
  runDue();
  EXPECT_EQ(ran, std::vector<int>{1});
  EXPECT_FALSE(g_main_context_pending(context));
}

TEST_F(MainLoopLockInSchedulerTest, DestroyingTheSchedulerCancelsItsAction) {
  {
    MainLoopLockInScheduler scheduler(context);
    scheduler.schedule(0, [&] { ran.push_back(1); });
  }
  runDue();
  EXPECT_TRUE(ran.empty());
}

} // namespace
} // namespace qm
