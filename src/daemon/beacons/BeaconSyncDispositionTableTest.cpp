/*
 * Checks the status ranges at their edges and which disposition names arm the outage origin.
 */
#include "daemon/beacons/BeaconSyncDispositionTable.h"

#include <gtest/gtest.h>
#include <utility>

namespace qm {
namespace {

TEST(BeaconSyncDispositionTableTest, NamesEachStatusRange) {
  // 400 and 404 sit beside the 401 and 403 exceptions and still count as failures; -1 and 99 show
  // that numbers below the HTTP range do too.
  const std::pair<int, const char *> cases[] = {
      {200, "success"},        {299, "success"},        {401, "authHold"},
      {403, "authHold"},       {100, "reachableHold"},  {199, "reachableHold"},
      {301, "reachableHold"},  {399, "reachableHold"},  {400, "genuineFailure"},
      {404, "genuineFailure"}, {500, "genuineFailure"}, {503, "genuineFailure"},
      {-1, "genuineFailure"},  {99, "genuineFailure"},
  };
  for (const auto &[status, name] : cases) {
    EXPECT_EQ(BeaconSyncDispositionTable::dispositionName(status), name) << status;
  }
}

TEST(BeaconSyncDispositionTableTest, OnlyFailuresThatMayBeAnOutageArm) {
  for (const char *name : {"success", "authHold", "reachableHold", "notAttempted"}) {
    EXPECT_FALSE(BeaconSyncDispositionTable::arms(name)) << name;
  }
  // Unknown names and the empty one arm as well, because arms lists only the names that do not.
  for (const char *name : {"genuineFailure", "somethingElse", ""}) {
    EXPECT_TRUE(BeaconSyncDispositionTable::arms(name)) << name;
  }
}

} // namespace
} // namespace qm
