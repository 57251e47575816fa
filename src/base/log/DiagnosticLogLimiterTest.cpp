#include "base/log/DiagnosticLogLimiter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qm::log {
namespace {

// A full table forgets by account: the account holding the most gives up its
// oldest key, one at its share its own oldest, and a key with no place at
// all is logged each time, never remembered.
TEST(DiagnosticLogLimiter, AFullTableForgetsByAccount) {
  struct Case {
    const char *name;
    DiagnosticLogLimiter::Account newcomer;
    // Keys "a<account>-<n>" still silenced afterwards, and those logged again.
    std::vector<std::string> silenced;
    std::vector<std::string> forgotten;
  };
  const Case cases[] = {
      {"the largest holder's oldest", 3, {"a1-1", "a2-0"}, {"a1-0"}},
      {"one at its share, its own oldest", 1, {"a1-1", "a2-0"}, {"a1-0"}},
      {"one behind the largest, its own oldest", 2, {"a1-0", "a1-1"}, {"a2-0"}},
  };
  for (const auto &c : cases) {
    // Account 1 holds two keys, account 2 one: the table is full.
    DiagnosticLogLimiter limiter(3, std::nullopt);
    for (const char *key : {"a1-0", "a1-1", "a2-0"}) {
      ASSERT_EQ(limiter.admit(key, 0, key[1] - '0'), 0) << c.name;
    }
    EXPECT_EQ(limiter.admit("new", 1, c.newcomer), 0) << c.name;
    EXPECT_EQ(limiter.remembered(), 3u) << c.name;
    for (const auto &key : c.silenced) {
      EXPECT_EQ(limiter.admit(key, 2, key[1] - '0'), std::nullopt) << c.name << " " << key;
    }
    for (const auto &key : c.forgotten) {
      EXPECT_EQ(limiter.admit(key, 2, key[1] - '0'), 0) << c.name << " " << key;
    }
  }
}

TEST(DiagnosticLogLimiter, AKeyWithNoPlaceIsLoggedEachTime) {
  DiagnosticLogLimiter limiter(2, std::nullopt);
  EXPECT_EQ(limiter.admit("one", 0, 1), 0);
  EXPECT_EQ(limiter.admit("two", 0, 2), 0);
  EXPECT_EQ(limiter.admit("three", 1, 3), 0);
  EXPECT_EQ(limiter.admit("three", 2, 3), 0);
  EXPECT_EQ(limiter.remembered(), 2u);
  EXPECT_EQ(limiter.admit("one", 3, 1), std::nullopt);
  EXPECT_EQ(limiter.admit("two", 3, 2), std::nullopt);
}

} // namespace
} // namespace qm::log
