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

} // namespace
} // namespace qm::dispatch
