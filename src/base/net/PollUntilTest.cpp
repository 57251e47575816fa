/*
 * Checks pollUntil on a pipe, once with a byte waiting and once with nothing to read until the
 * deadline.
 */
#include "base/net/PollUntil.h"

#include "base/files/Descriptor.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

namespace qm::net {
namespace {

using Clock = std::chrono::steady_clock;

// Both ends are owned, so they close with the test. While the write end stays open, an empty pipe
// shows no hang-up that would end the poll early.
struct Pipe {
  Pipe() {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    read.reset(ends[0]);
    write.reset(ends[1]);
  }
  files::Descriptor read;
  files::Descriptor write;
};

TEST(PollUntilTest, GivesWhatPollSawOnceTheDescriptorIsReady) {
  Pipe pipe;
  ASSERT_EQ(::write(pipe.write.get(), "x", 1), 1);
  const auto revents = pollUntil(pipe.read.get(), POLLIN, Clock::now() + std::chrono::seconds(5));
  ASSERT_TRUE(revents.has_value());
  EXPECT_NE(*revents & POLLIN, 0);
}

TEST(PollUntilTest, GivesNothingOnceTheDeadlineHasPassed) {
  Pipe pipe;
  EXPECT_FALSE(pollUntil(pipe.read.get(), POLLIN, Clock::now()).has_value());
  // Here the deadline normally still lies ahead, so poll itself gets to time out.
  EXPECT_FALSE(
      pollUntil(pipe.read.get(), POLLIN, Clock::now() + std::chrono::milliseconds(1)).has_value());
}

} // namespace
} // namespace qm::net
