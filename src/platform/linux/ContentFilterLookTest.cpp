/*
 * Drives the queue-table parser with literal text, and the look itself with lambdas in place of
 * the kernel's readings, the full look and the clock. A case is steered by changing captured
 * variables between two calls of seenOn(). The count of full looks tells a remembered answer from
 * a fresh one, which the returned value alone could not do.
 */
#include "platform/linux/ContentFilterLook.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace qm::platform {
namespace {

using Fingerprint = ContentFilterLook::Fingerprint;
constexpr std::uint16_t filterQueue = 4217;

TEST(ContentFilterLookTest, ReadsEveryQueueAndItsReaderFromTheKernelTable) {
  // Columns are padded to differing widths, the third line holds no numbers, and the last line
  // ends without a newline. 4294967295 is the largest port the 32-bit field can hold, so it must
  // not be dropped as out of range.
  const std::string table = " 4217   1234     0 2 65531     0     0        7  1\n"
                            "   12 4294967295     3 2  1500     0     0        0  1\n"
                            "garbage\n"
                            " 4218   5678     0 2 65531     0     0        0  1";
  const std::vector<ContentFilterLook::QueueReader> expected{
      {4217, 1234}, {12, 4294967295U}, {4218, 5678}};
  EXPECT_EQ(ContentFilterLook::queueReadersOf(table), expected);
  EXPECT_TRUE(ContentFilterLook::queueReadersOf("").empty());
}

// After a full look that saw the filter on, a later look repeats it only when
// the kernel's readings moved, could not be had, show no reader of the
// filter's queue, or that look is too old. A full look that saw it off is
// taken again every time.
TEST(ContentFilterLookTest, AFullLookThatSawTheFilterOnStandsOnlyWhileNothingMoved) {
  const Fingerprint reading{{{filterQueue, 100}}, 7};
  struct Case {
    const char *name;
    bool firstOn;
    std::optional<Fingerprint> later;
    double laterAt;
    bool laterOn; // what a second full look would see
    int fullLooks;
    bool seen;
  };
  // 299 and 300 sit on either side of the limit: the age must stay below 300 for the look to
  // stand. In the first case a second full look would say off, so an answer of on can only be the
  // remembered one.
  const Case cases[] = {
      {"nothing moved", true, reading, 299, false, 1, true},
      {"the look is too old", true, reading, 300, false, 2, false},
      {"the filter's reader went", true, Fingerprint{{}, 7}, 10, false, 2, false},
      {"another program reads the queue", true, Fingerprint{{{filterQueue, 101}}, 7}, 10, true, 2,
       true},
      {"the rules changed", true, Fingerprint{{{filterQueue, 100}}, 8}, 10, false, 2, false},
      {"the readings are gone", true, std::nullopt, 10, true, 2, true},
      {"the first look saw it off", false, reading, 10, false, 2, false},
      {"the clock went back", true, reading, -1, false, 2, false},
  };
  for (const auto &c : cases) {
    std::optional<Fingerprint> fingerprint = reading;
    double now = 0;
    int fullLooks = 0;
    bool on = c.firstOn;
    // The lambdas capture by reference, so the assignments after the first look change what the
    // second one reads.
    ContentFilterLook look({[&] { return fingerprint; },
                            [&] {
                              ++fullLooks;
                              return on;
                            },
                            [&] { return now; }},
                           filterQueue);
    EXPECT_EQ(look.seenOn(), c.firstOn) << c.name;
    fingerprint = c.later;
    now = c.laterAt;
    on = c.laterOn;
    EXPECT_EQ(look.seenOn(), c.seen) << c.name;
    EXPECT_EQ(fullLooks, c.fullLooks) << c.name;
  }
}

TEST(ContentFilterLookTest, WithoutAReaderOfTheFiltersQueueEveryLookIsFull) {
  int fullLooks = 0;
  // Queue 12 has a reader but 4217 has none. Readings and clock stay the same, so only the missing
  // reader can cause the second full look.
  ContentFilterLook look({[] {
                            return Fingerprint{{{12, 100}}, 7};
                          },
                          [&] {
                            ++fullLooks;
                            return true;
                          },
                          [] { return 0.0; }},
                         filterQueue);
  EXPECT_TRUE(look.seenOn());
  EXPECT_TRUE(look.seenOn());
  EXPECT_EQ(fullLooks, 2);
}

} // namespace
} // namespace qm::platform
