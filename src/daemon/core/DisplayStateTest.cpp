/*
 * Checks that absent, null and wrongly typed display values are read as intended and that the two
 * JSON forms differ only in how they show absence.
 */
#include "daemon/core/DisplayState.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(DisplayState, FrameWithoutDisplayKeysGivesThreeNulls) {
  // `should_block` is not a display key, so it is ignored.
  auto d = DisplayState::fromJson({{"should_block", true}});
  EXPECT_EQ(d, DisplayState());
  EXPECT_EQ(d.socketFields(), (json::Json{{"block_reason", nullptr},
                                          {"active_task_title", nullptr},
                                          {"active_task_earn_rate", nullptr}}));
  EXPECT_EQ(d.toJson(), json::Json::object());
}

TEST(DisplayState, EarnRateWithoutTitle) {
  auto d = DisplayState::fromJson(
      {{"active_task_earn_rate", 1.5}, {"active_task_title", nullptr}, {"block_reason", "Focus"}});
  EXPECT_EQ(d.socketFields(), (json::Json{{"block_reason", "Focus"},
                                          {"active_task_title", nullptr},
                                          {"active_task_earn_rate", 1.5}}));
  // The null title is dropped by toJson and read back as absent, so the round trip still compares
  // equal.
  EXPECT_EQ(DisplayState::fromJson(d.toJson()), d);
}

TEST(DisplayState, WrongTypeFailsTheFrame) {
  // Three frames hold one wrong type each, and the last is no object at all. The string "1.5" is
  // not converted to a number.
  for (const json::Json &frame :
       {json::Json{{"block_reason", 3}}, json::Json{{"active_task_title", true}},
        json::Json{{"active_task_earn_rate", "1.5"}}, json::Json::array()}) {
    EXPECT_THROW(DisplayState::fromJson(frame), json::DecodeError) << frame.dump();
  }
}

} // namespace
} // namespace qm
