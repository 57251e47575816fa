/*
 * Checks the wording of the count and the times at which it is written, with a clock the tests set
 * by hand. The first test runs lists of accounts through a fresh log and reads the count from
 * flush(); the second mixes refused() and flush() on one log across several minutes.
 */
#include "base/log/RefusedAccountsLog.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace qm::log {
namespace {

// The lambdas hold this object's address, so it has to stay where it was built. The clock and the
// lines are declared before the log that uses them.
struct Written {
  double now = 0;
  std::vector<std::string> lines;
  RefusedAccountsLog log{[this](std::string_view line) { lines.emplace_back(line); },
                         [this] { return now; }, "refused", "accounts"};
};

TEST(RefusedAccountsLog, TheCountNamesTheAccountsUpToItsBounds) {
  struct Case {
    const char *name;
    std::vector<std::uint32_t> refused; // after the first line's
    std::string count;
  };
  std::vector<std::uint32_t> forty;
  // Fed from 2040 down to 2001, so the expected ascending list shows that arrival order does not
  // matter.
  for (std::uint32_t account = 2040; account > 2000; --account) {
    forty.push_back(account);
  }
  std::vector<std::uint32_t> tooMany;
  // Only the first 1,024 ids are held, and 16 of them are named, which leaves the "more than 1008
  // more" expected below.
  for (std::uint32_t account = 0; account < 3000; ++account) {
    tooMany.push_back(100000 + account);
  }
  const Case cases[] = {
      {"one account again", {7}, "refused: 1 more from accounts since the last such line, counted, "
                                 "not logged; 1 account: uid 7"},
      {"one account's refusals counted once, ids in order",
       {9, 8, 9, 9},
       "refused: 4 more from accounts since the last such line, counted, not logged; 2 accounts: "
       "uids 8, 9"},
      {"forty: the lowest sixteen named",
       forty,
       "refused: 40 more from accounts since the last such line, counted, not logged; 40 "
       "accounts: uids 2001, 2002, 2003, 2004, 2005, 2006, 2007, 2008, 2009, 2010, 2011, 2012, "
       "2013, 2014, 2015, 2016 and 24 more"},
      {"more than it tells apart",
       tooMany,
       "refused: 3000 more from accounts since the last such line, counted, not logged; more than "
       "1024 accounts: uids 100000, 100001, 100002, 100003, 100004, 100005, 100006, 100007, "
       "100008, 100009, 100010, 100011, 100012, 100013, 100014, 100015 and more than 1008 more"},
  };
  for (const Case &c : cases) {
    Written written;
    written.log.refused(1, "first");
    for (const std::uint32_t account : c.refused) {
      // Even the 3,000 refusals take only 30 s, so all are counted within the first line's minute
      // and the flush right after them writes nothing.
      written.now += 0.01;
      written.log.refused(account, "again");
    }
    written.log.flush();
    EXPECT_EQ(written.lines, std::vector<std::string>{"first"}) << c.name;
    written.now = 60;
    written.log.flush();
    // The second flush finds the count already cleared and must add no line.
    written.log.flush();
    EXPECT_EQ(written.lines, (std::vector<std::string>{"first", c.count})) << c.name;
  }
}

TEST(RefusedAccountsLog, ALineAMinuteCarryingTheCountAndNothingWhenNoneWasCounted) {
  Written written;
  written.log.flush();
  written.log.refused(5, "a");
  written.now = 61;
  // A minute has passed, but nothing was counted since "a", so neither this flush nor "b" has a
  // count to tell.
  written.log.flush();
  written.log.refused(6, "b");
  written.now = 62;
  written.log.refused(5, "c");
  // Exactly 60 s after "b", which is enough for a line; "d" carries the one refusal, "c", counted
  // in between.
  written.now = 121;
  written.log.refused(6, "d");
  written.now = 300;
  written.log.flush();
  EXPECT_EQ(written.lines, (std::vector<std::string>{
                               "a", "b",
                               "d (and 1 more from accounts since the last such line, counted, "
                               "not logged; 1 account: uid 5)"}));
}

} // namespace
} // namespace qm::log
