/*
 * Checks ReminderBuffer through its public calls: which payloads are kept, how ids are remembered,
 * which clock sets the age, where the limits fall and what an entry looks like in the status
 * reply. Payload texts come from reminder(), and most calls use an anchor that puts the server's
 * time at exactly 09:30:00 when the monotonic clock reads 100. Ages in the cases are therefore the
 * distance from emitted_at to 09:30:00.
 */
#include "daemon/control/ReminderBuffer.h"

#include <gtest/gtest.h>

#include <string>

namespace qm {
namespace {

using Result = ReminderBuffer::IngestResult;

// 2025-03-01T09:30:00Z in seconds since 1970.
constexpr double serverNow = 1740821400;
// Server date first, then the monotonic time it was taken at: with monoNow 100 the estimate is
// serverNow itself.
const ReminderBuffer::ConnectionAnchor anchor{serverNow, 100};

// The arguments are raw JSON text, so a string has to bring its own quotes and 42 stays a number.
// An empty kind or emittedAt leaves that member out.
std::string reminder(const std::string &emittedAt, const std::string &kind = "\"fire\"",
                     const std::string &taskId = "\"t-1\"", const std::string &body = "\"b\"") {
  std::string text = "{\"task_id\":" + taskId + ",\"title\":\"Write\",";
  text += "\"notification_title\":\"Now\",\"body\":" + body;
  if (!kind.empty()) {
    text += ",\"kind\":" + kind;
  }
  if (!emittedAt.empty()) {
    text += ",\"emitted_at\":" + emittedAt;
  }
  return text + "}";
}

TEST(ReminderBufferTest, PayloadRulesDecideTheResult) {
  struct Case {
    std::string name;
    std::string payload;
    Result expected;
  };
  const std::string fresh = "\"2025-03-01T09:29:00Z\"";
  // The two age cases sit on either side of the limit: 09:20:00.100 is 599.9 s before the anchor's
  // time and is kept, 09:20:00 is exactly 600 s and is stale. A time in the future counts as age
  // 0.
  const Case cases[] = {
      {"fire", reminder(fresh), Result::stored},
      {"overdue with a fraction", reminder("\"2025-03-01T09:29:00.250Z\"", "\"overdue\""),
       Result::stored},
      {"capital kind", reminder(fresh, "\"Fire\""), Result::unsupportedKind},
      {"other kind", reminder(fresh, "\"later\""), Result::unsupportedKind},
      {"kind missing", reminder(fresh, ""), Result::malformed},
      {"kind a number", reminder(fresh, "3"), Result::malformed},
      {"task id a number", reminder(fresh, "\"fire\"", "42"), Result::malformed},
      {"empty body", reminder(fresh, "\"fire\"", "\"t\"", "\"\""), Result::malformed},
      {"emitted_at missing", reminder(""), Result::malformed},
      {"emitted_at no timestamp", reminder("\"yesterday\""), Result::malformed},
      {"emitted_at without zone", reminder("\"2025-03-01T09:29:00\""), Result::malformed},
      {"599.9 s old", reminder("\"2025-03-01T09:20:00.100Z\""), Result::stored},
      {"600 s old", reminder("\"2025-03-01T09:20:00Z\""), Result::stale},
      {"from the future", reminder("\"2025-03-01T10:00:00Z\""), Result::stored},
      {"not an object", "[1,2]", Result::malformed},
      {"not JSON", "{\"task_id\":", Result::malformed},
  };
  for (const auto &c : cases) {
    // A new buffer for each case, or the second use of id 7 would be a duplicate whatever its
    // payload.
    ReminderBuffer buffer;
    // The wall clock is passed as 0. Were it used, each age would be clamped to 0 and the stale
    // case would be stored.
    EXPECT_EQ(buffer.ingest(7, c.payload, 1, anchor, 100, 0), c.expected) << c.name;
    // One key is held even for a refused payload, since the id is recorded before the payload is
    // read.
    EXPECT_EQ(buffer.recentIds().size(), 1u) << c.name;
  }
}

TEST(ReminderBufferTest, KeysCarryTheEpochAndOutliveRejection) {
  ReminderBuffer buffer;
  const std::string good = reminder("\"2025-03-01T09:29:00Z\"");
  EXPECT_EQ(buffer.ingest(std::nullopt, good, 1, anchor, 100, 0), Result::missingEventId);
  // An event without an id leaves no key behind, so it cannot block a later one.
  EXPECT_TRUE(buffer.recentIds().empty());
  EXPECT_EQ(buffer.ingest(7, good, 1, anchor, 100, 0), Result::stored);
  EXPECT_EQ(buffer.ingest(7, good, 1, anchor, 100, 0), Result::duplicate);
  EXPECT_EQ(buffer.entries().size(), 1u);
  // A malformed delivery holds its id: the corrected re-delivery is a duplicate.
  EXPECT_EQ(buffer.ingest(8, "{}", 1, anchor, 100, 0), Result::malformed);
  EXPECT_EQ(buffer.ingest(8, good, 1, anchor, 100, 0), Result::duplicate);
  // A new account sees the same id afresh and no longer sees the old entries.
  EXPECT_EQ(buffer.ingest(7, good, 2, anchor, 100, 0), Result::stored);
  EXPECT_EQ(buffer.served(2, 100).size(), 1u);
  // The ingest for epoch 2 has already erased the epoch 1 entry.
  EXPECT_TRUE(buffer.served(1, 100).empty());
}

TEST(ReminderBufferTest, ServerClockDecidesFreshness) {
  // The Mac's wall clock runs 10 minutes ahead of the server.
  const std::string payload = reminder("\"2025-03-01T09:29:00Z\"");
  ReminderBuffer anchored;
  EXPECT_EQ(anchored.ingest(1, payload, 0, anchor, 100, serverNow + 600), Result::stored);
  // From 09:29:00 to the anchored 09:30:00; the wall clock would have given 660.
  EXPECT_DOUBLE_EQ(anchored.entries()[0].ageAtReceipt, 60);
  ReminderBuffer unanchored;
  // With no anchor the wall clock decides: 60 s plus the 600 s it runs ahead makes 660, past the
  // limit.
  EXPECT_EQ(unanchored.ingest(1, payload, 0, std::nullopt, 100, serverNow + 600), Result::stale);
  // An anchor without a server date falls back to the wall clock.
  const ReminderBuffer::ConnectionAnchor dateless{std::nullopt, 100};
  EXPECT_EQ(unanchored.ingest(2, payload, 0, dateless, 100, serverNow + 600), Result::stale);
  // Monotonic time since connect moves the estimate; a connect after now counts as 0.
  ReminderBuffer later;
  // 540 s after the anchor the server's time is 09:39:00, so the age is 60 + 540 = 600, just too
  // old.
  EXPECT_EQ(later.ingest(1, payload, 0, anchor, 100 + 540, 0), Result::stale);
  // Here the anchor was taken at 200 but now is 100. The difference of -100 is raised to 0, which
  // leaves the age at 60.
  EXPECT_EQ(later.ingest(2, payload, 0, ReminderBuffer::ConnectionAnchor{serverNow, 200}, 100, 0),
            Result::stored);
  EXPECT_DOUBLE_EQ(later.entries()[0].ageAtReceipt, 60);
}

TEST(ReminderBufferTest, LifetimeAndCaps) {
  ReminderBuffer buffer;
  const std::string payload = reminder("\"2025-03-01T09:30:00Z\"");
  // One more than the cap of 20, so storing id 21 pushes out id 1.
  for (std::int64_t id = 1; id <= 21; ++id) {
    ASSERT_EQ(buffer.ingest(id, payload, 0, anchor, 100, 0), Result::stored);
  }
  ASSERT_EQ(buffer.entries().size(), 20u);
  EXPECT_EQ(buffer.entries().front().eventId, 2);
  // Received at 100 with age 0: at 699.9 the age is 599.9, at 700 it reaches 600.
  EXPECT_EQ(buffer.served(0, 699.9).size(), 20u);
  EXPECT_TRUE(buffer.served(0, 700).empty());
  EXPECT_EQ(buffer.entries().size(), 20u) << "served never changes the buffer";

  // These 180 payloads are malformed and add keys but no entries. With the 21 keys from above that
  // makes 201, so the key of id 1 drops out.
  for (std::int64_t id = 22; id <= 201; ++id) {
    buffer.ingest(id, "x", 0, anchor, 100, 0);
  }
  EXPECT_EQ(buffer.recentIds().size(), 200u);
  EXPECT_EQ(buffer.recentIds().front().eventId, 2);
  EXPECT_EQ(buffer.ingest(1, payload, 0, anchor, 100, 0), Result::stored) << "oldest key forgotten";
}

TEST(ReminderBufferTest, StatusFieldsNameEveryKey) {
  ReminderBuffer buffer;
  buffer.ingest(9, reminder("\"2025-03-01T09:30:00Z\"", "\"overdue\""), 0, anchor, 100, 0);
  EXPECT_EQ(buffer.served(0, 100).at(0).statusFields(),
            json::Json::parse(R"({"event_id":9,"task_id":"t-1","kind":"overdue","title":"Write",
                                 "notification_title":"Now","body":"b"})"));
}

} // namespace
} // namespace qm
