#include "platform/linux/CurlHttpClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace qm::platform {
namespace {

using std::chrono::milliseconds;

// A transfer waits for its sockets as long as its own deadline allows; one
// without a deadline (an event stream) must not wake every second for
// nothing, and one with a deadline must not sleep past it.
TEST(CurlHttpClientTest, OneWaitLastsUntilTheDeadlineOrLongWithoutOne) {
  const struct {
    std::optional<milliseconds> untilDeadline;
    int expected;
  } cases[] = {
      {std::nullopt, 60'000},          {milliseconds(0), 1},
      {milliseconds(249), 250},        {milliseconds(4'999), 5'000},
      {milliseconds(600'000), 60'000},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(CurlHttpClient::pollWaitMilliseconds(c.untilDeadline), c.expected)
        << (c.untilDeadline ? c.untilDeadline->count() : -1);
  }
}

} // namespace
} // namespace qm::platform
