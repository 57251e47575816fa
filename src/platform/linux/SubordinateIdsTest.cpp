/*
 * Checks how a table of subordinate ids is read and asked for owners, with a fixed one-name lookup
 * in place of the password database.
 */
#include "platform/linux/SubordinateIds.h"

#include <gtest/gtest.h>

namespace qm::platform {
namespace {

std::optional<SubordinateIds::Account> known(std::string_view name) {
  if (name == "alice") {
    return 1001;
  }
  return std::nullopt;
}

// Each range counts as its owner, named or by id; lines that are not a
// range, and owners nobody knows, name nothing.
TEST(SubordinateIdsTest, EachIdOfARangeCountsAsItsOwner) {
  // The last line has no newline at its end, and its range must count all the same.
  const auto ids = SubordinateIds::parse("alice:100000:65536\n"
                                         "1002:165536:10\n"
                                         "mallory:200000:65536\n"
                                         "alice:300000\n"
                                         "alice:x:5\n"
                                         ":400000:5\n"
                                         "alice:500000:0\n"
                                         "alice:600000:5\n"
                                         "1003:50000:10",
                                         known);
  struct Case {
    SubordinateIds::Account id;
    SubordinateIds::Account owner;
  };
  // A range ends before first + count: 100000 + 65536 = 165536, so 165535 is still 1001's and
  // 165536 falls to the next line. A count of 0 covers nothing, so 500000 stays itself.
  const Case cases[] = {
      {100000, 1001},   {165535, 1001},   {165536, 1002},   {165545, 1002},
      {165546, 165546}, {99999, 99999},   {200000, 200000}, {300000, 300000},
      {400000, 400000}, {500000, 500000}, {600004, 1001},   {600005, 600005},
      {1001, 1001},     {50009, 1003},    {50010, 50010},   {0, 0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(ids.ownerOf(c.id), c.owner) << c.id;
  }
  // A file that cannot be read gives an empty table, not an error.
  EXPECT_EQ(SubordinateIds::load("/nonexistent/subuid").ownerOf(100000), 100000u);
}

} // namespace
} // namespace qm::platform
