/*
 * Pins the JSON form and the equality of the two removal records: absent options leave no key
 * behind, a full record survives the trip to JSON and back, and a bad action id throws.
 */
#include "daemon/core/RemovalPendingState.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(RemovalPendingState, ActionIdAloneDecodesAndWritesBackAsOneKey) {
  const json::Json only = {{"actionId", 42}};
  auto s = RemovalPendingState::fromJson(only);
  EXPECT_EQ(s, (RemovalPendingState{42, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(s.toJson(), only);
}

TEST(RemovalPendingState, FullRecordRoundTrips) {
  RemovalPendingState s{-7, "app_missing", 1740821400, "e3b0c44298fc1c14"};
  EXPECT_EQ(RemovalPendingState::fromJson(s.toJson()), s);
}

TEST(RemovalPendingState, BadActionIdFails) {
  // Absent, null, text that looks like a number, and a fraction: none of them may be coerced into
  // an id.
  for (const json::Json &bad : {json::Json::object(), json::Json{{"actionId", nullptr}},
                                json::Json{{"actionId", "42"}}, json::Json{{"actionId", 4.5}}}) {
    EXPECT_THROW(RemovalPendingState::fromJson(bad), json::DecodeError) << bad.dump();
  }
}

TEST(RemovalAwaitingCommit, EqualityIsFieldByField) {
  EXPECT_EQ((RemovalAwaitingCommit{1, "a"}), (RemovalAwaitingCommit{1, "a"}));
  EXPECT_NE((RemovalAwaitingCommit{1, "a"}), (RemovalAwaitingCommit{2, "a"}));
  EXPECT_NE((RemovalAwaitingCommit{1, "a"}), (RemovalAwaitingCommit{1, "b"}));
}

} // namespace
} // namespace qm
