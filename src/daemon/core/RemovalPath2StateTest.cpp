/*
 * Compares records through the defaulted operator==, which looks at every field, so a field
 * dropped by either conversion shows up once a test sets it.
 */
#include "daemon/core/RemovalPath2State.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(RemovalPath2State, EmptyRecordWritesNoKeys) {
  EXPECT_EQ(RemovalPath2State().toJson(), json::Json::object());
  EXPECT_EQ(RemovalPath2State::fromJson(json::Json::object()), RemovalPath2State());
}

TEST(RemovalPath2State, FullRecordRoundTrips) {
  RemovalPath2State s{"/Applications/Corvanta.app", true,
                      std::map<std::string, double>{{"501", 1740821400}, {"502", 1740821460}},
                      std::vector<std::string>{"42:501", "42:502"}};
  // Times are compared as exact doubles, so the date form has to give back 1740821400 unchanged.
  EXPECT_EQ(RemovalPath2State::fromJson(s.toJson()), s);
}

TEST(RemovalPath2State, FalseDiffersFromAbsent) {
  RemovalPath2State withFalse;
  withFalse.suppressRequeue = false;
  EXPECT_NE(withFalse, RemovalPath2State());
  EXPECT_EQ(RemovalPath2State::fromJson(withFalse.toJson()), withFalse);
}

TEST(RemovalPath2State, OrderOfNoticesMatters) {
  RemovalPath2State a, b;
  // Vectors compare position by position, so the same two entries swapped are unequal.
  a.queuedNotified = std::vector<std::string>{"1:501", "2:501"};
  b.queuedNotified = std::vector<std::string>{"2:501", "1:501"};
  EXPECT_NE(a, b);
}

} // namespace
} // namespace qm
