#include "daemon/control/LocalAlertBuffer.h"

#include <gtest/gtest.h>

#include <string>

namespace qm {
namespace {

using Result = LocalAlertBuffer::IngestResult;

constexpr double serverNow = 1740821400; // 2025-03-01T09:30:00Z
const ReminderBuffer::ConnectionAnchor anchor{serverNow, 100};

// An alert whose members can be replaced or removed (a null value removes).
std::string alert(const json::Json &changes = json::Json::object()) {
  json::Json payload{{"alert_id", 7},
                     {"kind", "focus_nudge"},
                     {"notification_title", "Heads up"},
                     {"body", "Back to work"},
                     {"sound_prefix", "soft-chime"},
                     {"emitted_at", "2025-03-01T09:30:00Z"},
                     {"not_after", "2025-03-02T09:30:00Z"}};
  for (const auto &[key, value] : changes.items()) {
    if (value.is_null()) {
      payload.erase(key);
    } else {
      payload[key] = value;
    }
  }
  return payload.dump();
}

TEST(LocalAlertBufferTest, PayloadRulesDecideTheResult) {
  struct Case {
    std::string name;
    json::Json changes;
    Result expected;
    std::size_t keys;
  };
  const Case cases[] = {
      {"valid", json::Json::object(), Result::stored, 1},
      {"id 7.0", {{"alert_id", 7.0}}, Result::stored, 1},
      {"id 0", {{"alert_id", 0}}, Result::malformed, 0},
      {"id -3", {{"alert_id", -3}}, Result::malformed, 0},
      {"id 2.5", {{"alert_id", 2.5}}, Result::malformed, 0},
      {"id beyond 64 bits", {{"alert_id", 1e300}}, Result::malformed, 0},
      {"id above the signed range", {{"alert_id", 18446744073709551615ull}}, Result::malformed, 0},
      {"id a string", {{"alert_id", "7"}}, Result::malformed, 0},
      {"id true", {{"alert_id", true}}, Result::malformed, 0},
      {"kind with underscore", {{"kind", "a_b9"}}, Result::stored, 1},
      {"kind upper case", {{"kind", "Focus"}}, Result::malformed, 1},
      {"kind starts with a digit", {{"kind", "9a"}}, Result::malformed, 1},
      {"kind with hyphen", {{"kind", "a-b"}}, Result::malformed, 1},
      {"kind of 33", {{"kind", std::string(33, 'k')}}, Result::malformed, 1},
      {"kind of 32", {{"kind", std::string(32, 'k')}}, Result::stored, 1},
      {"sound with underscore", {{"sound_prefix", "soft_chime"}}, Result::malformed, 1},
      {"sound missing", {{"sound_prefix", nullptr}}, Result::malformed, 1},
      {"empty body", {{"body", ""}}, Result::malformed, 1},
      {"not_after no timestamp", {{"not_after", "soon"}}, Result::malformed, 1},
      {"600 s old", {{"emitted_at", "2025-03-01T09:20:00Z"}}, Result::stale, 1},
      {"not_after now", {{"not_after", "2025-03-01T09:30:00Z"}}, Result::expired, 1},
  };
  for (const auto &c : cases) {
    LocalAlertBuffer buffer;
    EXPECT_EQ(buffer.ingest(alert(c.changes), 1, anchor, 100, 0), c.expected) << c.name;
    EXPECT_EQ(buffer.recentIds().size(), c.keys) << c.name;
  }
}

TEST(LocalAlertBufferTest, AnInvalidOpenTargetCostsOnlyTheTarget) {
  json::Json nine = json::Json::object();
  for (int i = 0; i < 9; ++i) {
    nine["k" + std::to_string(i)] = "v";
  }
  const json::Json invalid[] = {nine,
                                {{"url", ""}},
                                {{"url", std::string(129, 'u')}},
                                {{"Url", "x"}},
                                {{"url", 3}},
                                json::Json::object(),
                                "https://example.test"};
  for (const auto &open : invalid) {
    LocalAlertBuffer buffer;
    ASSERT_EQ(buffer.ingest(alert({{"open", open}}), 1, anchor, 100, 0), Result::stored) << open;
    EXPECT_FALSE(buffer.served(1, 100).at(0).statusFields().contains("open")) << open;
  }
  LocalAlertBuffer buffer;
  const json::Json valid{{"task_id", std::string(128, 'x')}};
  ASSERT_EQ(buffer.ingest(alert({{"open", valid}}), 1, anchor, 100, 0), Result::stored);
  EXPECT_EQ(buffer.served(1, 100).at(0).statusFields()["open"], valid);
}

TEST(LocalAlertBufferTest, LifetimeIsTheShorterOfNotAfterAndSixHundredSeconds) {
  LocalAlertBuffer buffer;
  // Emitted 100 s ago, valid for a day: 500 s left.
  ASSERT_EQ(buffer.ingest(alert({{"emitted_at", "2025-03-01T09:28:20Z"}}), 0, anchor, 100, 0),
            Result::stored);
  // Valid for 30 s more.
  ASSERT_EQ(buffer.ingest(alert({{"alert_id", 8}, {"not_after", "2025-03-01T09:30:30Z"}}), 0,
                          anchor, 100, 0),
            Result::stored);
  auto served = buffer.served(0, 100);
  ASSERT_EQ(served.size(), 2u);
  EXPECT_DOUBLE_EQ(served[0].expiresIn, 500);
  EXPECT_DOUBLE_EQ(served[1].statusFields()["expires_in_seconds"].get<double>(), 30);
  EXPECT_EQ(buffer.served(0, 129.9).size(), 2u);
  EXPECT_EQ(buffer.served(0, 130).size(), 1u);
  EXPECT_TRUE(buffer.served(0, 600).empty());
  EXPECT_TRUE(buffer.served(1, 100).empty());
}

TEST(LocalAlertBufferTest, DuplicatesAndCaps) {
  LocalAlertBuffer buffer;
  EXPECT_EQ(buffer.ingest(alert(), 0, anchor, 100, 0), Result::stored);
  EXPECT_EQ(buffer.ingest(alert(), 0, anchor, 100, 0), Result::duplicate);
  EXPECT_EQ(buffer.ingest(alert(), 1, anchor, 100, 0), Result::stored);
  for (int id = 100; id < 121; ++id) {
    buffer.ingest(alert({{"alert_id", id}}), 1, anchor, 100, 0);
  }
  ASSERT_EQ(buffer.entries().size(), 20u);
  EXPECT_EQ(buffer.entries().front().alertId, 101);
}

} // namespace
} // namespace qm
