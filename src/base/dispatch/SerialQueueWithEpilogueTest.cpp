#include "base/dispatch/SerialQueueWithEpilogue.h"

#include "base/dispatch/ManualExecutor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::dispatch {
namespace {

// The epilogue follows every task, delayed or not, and an outer sync; a sync
// from the queue's own work is part of that work and is not followed.
TEST(SerialQueueWithEpilogueTest, RunsAfterEachTaskAndNeverInsideOne) {
  ManualExecutor executor;
  auto queue = SerialQueueWithEpilogue::wrap(executor.makeSerialQueue("test.epilogue"));
  std::vector<std::string> seen;
  queue->async([&] { seen.push_back("before"); });
  queue->setEpilogue([&] { seen.push_back("epilogue"); });
  queue->async([&] { seen.push_back("a"); });
  queue->asyncAfter(1, [&] { seen.push_back("delayed"); });
  queue->async([&] {
    queue->sync([&] { seen.push_back("inner"); });
    seen.push_back("b");
  });
  executor.runUntilIdle();
  queue->sync([&] { seen.push_back("outer"); });
  executor.advance(1);
  EXPECT_EQ(seen,
            (std::vector<std::string>{"before", "epilogue", "a", "epilogue", "inner", "b",
                                      "epilogue", "outer", "epilogue", "delayed", "epilogue"}));
  EXPECT_EQ(queue->name(), "test.epilogue");
}

// A read from outside leaves nothing for the epilogue to see, so none
// follows it; from the queue's own work it runs inline as any sync does.
TEST(SerialQueueWithEpilogueTest, AReadIsNotFollowedByTheEpilogue) {
  ManualExecutor executor;
  auto queue = SerialQueueWithEpilogue::wrap(executor.makeSerialQueue("test.epilogue"));
  std::vector<std::string> seen;
  queue->setEpilogue([&] { seen.push_back("epilogue"); });
  queue->syncReading([&] { seen.push_back("read"); });
  queue->async([&] {
    queue->syncReading([&] { seen.push_back("inner read"); });
    seen.push_back("a");
  });
  executor.runUntilIdle();
  EXPECT_EQ(seen, (std::vector<std::string>{"read", "inner read", "a", "epilogue"}));
}

} // namespace
} // namespace qm::dispatch
