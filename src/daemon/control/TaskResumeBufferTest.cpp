/*
 * Checks which payloads are stored, what is served from them, when entries run out and how far the
 * caps reach. The clock readings are plain arguments, so a case picks its moment without waiting.
 * In the table tests a fresh buffer per case keeps one recorded event id from turning the next
 * case into a duplicate.
 */
#include "daemon/control/TaskResumeBuffer.h"

#include <gtest/gtest.h>

#include <string>

namespace qm {
namespace {

using Result = TaskResumeBuffer::IngestResult;

constexpr double serverNow = 1740821400; // 2025-03-01T09:30:00Z
// Ingests here happen at monotonic 100, the anchor's own, with a wall time of 0, so the ages rest
// on the anchor.
const ReminderBuffer::ConnectionAnchor anchor{serverNow, 100};

// Ids and time are raw JSON, so the caller supplies the quotes. An empty event id or time leaves
// out its key, and extra must begin with a comma.
std::string resume(const std::string &eventId, const std::string &extra = "",
                   const std::string &taskId = "\"t-1\"",
                   const std::string &emittedAt = "\"2025-03-01T09:30:00Z\"") {
  std::string text = "{\"task_title\":\"Write\",\"task_id\":" + taskId;
  if (!eventId.empty()) {
    text += ",\"event_id\":" + eventId;
  }
  if (!emittedAt.empty()) {
    text += ",\"emitted_at\":" + emittedAt;
  }
  return text + extra + "}";
}

TEST(TaskResumeBufferTest, PayloadRulesDecideTheResult) {
  struct Case {
    std::string name;
    std::string payload;
    Result expected;
    // Recent ids afterwards: 0 when no usable event id was found, 1 once it was accepted, even if
    // a later field failed.
    std::size_t keys;
  };
  const Case cases[] = {
      {"string ids", resume("\"e\""), Result::stored, 1},
      {"event id a number", resume("5"), Result::malformed, 0},
      {"event id empty", resume("\"\""), Result::malformed, 0},
      {"event id missing", resume(""), Result::malformed, 0},
      {"task id a number", resume("\"e\"", "", "42"), Result::stored, 1},
      {"task id a whole float", resume("\"e\"", "", "42.0"), Result::stored, 1},
      {"task id a fraction", resume("\"e\"", "", "4.5"), Result::malformed, 1},
      {"task id beyond 64 bits", resume("\"e\"", "", "1e30"), Result::malformed, 1},
      {"task id empty", resume("\"e\"", "", "\"\""), Result::malformed, 1},
      {"task id true", resume("\"e\"", "", "true"), Result::malformed, 1},
      {"emitted_at missing", resume("\"e\"", "", "\"t\"", ""), Result::malformed, 1},
      {"119.9 s old", resume("\"e\"", "", "\"t\"", "\"2025-03-01T09:28:00.100Z\""), Result::stored,
       1},
      {"120 s old", resume("\"e\"", "", "\"t\"", "\"2025-03-01T09:28:00Z\""), Result::stale, 1},
      {"null", "null", Result::malformed, 0},
  };
  for (const auto &c : cases) {
    TaskResumeBuffer buffer;
    EXPECT_EQ(buffer.ingest(c.payload, 1, anchor, 100, 0, 5), c.expected) << c.name;
    EXPECT_EQ(buffer.recentIds().size(), c.keys) << c.name;
  }
  // The largest unsigned 64-bit number keeps its digits, which a detour through double would not.
  TaskResumeBuffer buffer;
  buffer.ingest(resume("\"e\"", "", "18446744073709551615"), 1, anchor, 100, 0, 0);
  EXPECT_EQ(buffer.entries().at(0).taskId, "18446744073709551615");
}

TEST(TaskResumeBufferTest, ClosingSessionIdIsOptionalAndNeverMalformed) {
  struct Case {
    std::string extra;
    json::Json served;
  };
  // Unusable values are served as null while the resume is still stored; the whole number 77
  // becomes text.
  const Case cases[] = {
      {"", nullptr},
      {",\"closing_session_id\":null", nullptr},
      {",\"closing_session_id\":{}", nullptr},
      {",\"closing_session_id\":\"\"", nullptr},
      {",\"closing_session_id\":2.5", nullptr},
      {",\"closing_session_id\":77", "77"},
      {",\"closing_session_id\":\"s-9\"", "s-9"},
  };
  for (const auto &c : cases) {
    TaskResumeBuffer buffer;
    ASSERT_EQ(buffer.ingest(resume("\"e\"", c.extra, "42"), 1, anchor, 100, 0, 0), Result::stored)
        << c.extra;
    const json::Json fields = buffer.served(1, 100).at(0).statusFields();
    EXPECT_EQ(fields["closing_session_id"], c.served) << c.extra;
    EXPECT_EQ(fields["task_id"], "42");
    EXPECT_EQ(fields.size(), 4u);
  }
}

TEST(TaskResumeBufferTest, HoldCreditDelaysTheLifetimeButNotTheStaleTest) {
  TaskResumeBuffer buffer;
  ASSERT_EQ(buffer.ingest(resume("\"held\""), 0, anchor, 100, 0, 5), Result::stored);
  ASSERT_EQ(buffer.ingest(resume("\"free\""), 0, anchor, 100, 0, 0), Result::stored);
  EXPECT_EQ(buffer.served(0, 219.9).size(), 2u);
  // At 220 the free one has age 120 and is gone; the held one has 220 - 100 - 5 = 115.
  ASSERT_EQ(buffer.served(0, 220).size(), 1u);
  EXPECT_EQ(buffer.served(0, 220)[0].eventId, "held");
  EXPECT_TRUE(buffer.served(0, 225).empty());
  EXPECT_TRUE(buffer.served(1, 100).empty());
  EXPECT_EQ(
      buffer.ingest(resume("\"x\"", "", "\"t\"", "\"2025-03-01T09:28:00Z\""), 0, anchor, 100, 0, 5),
      Result::stale);
}

TEST(TaskResumeBufferTest, DuplicatesAndCaps) {
  TaskResumeBuffer buffer;
  EXPECT_EQ(buffer.ingest(resume("\"a\""), 0, anchor, 100, 0, 0), Result::stored);
  EXPECT_EQ(buffer.ingest(resume("\"a\""), 0, anchor, 100, 0, 0), Result::duplicate);
  // The key includes the account epoch, so the same id is new here; this ingest also drops the
  // epoch 0 entry.
  EXPECT_EQ(buffer.ingest(resume("\"a\""), 1, anchor, 100, 0, 0), Result::stored);
  for (int i = 0; i < 6; ++i) {
    buffer.ingest(resume("\"n" + std::to_string(i) + "\""), 1, anchor, 100, 0, 0);
  }
  ASSERT_EQ(buffer.entries().size(), 5u);
  // Seven entries of epoch 1 came in, so a and n0 fell out.
  EXPECT_EQ(buffer.entries().front().eventId, "n1");
  // Empty task ids make these malformed, yet each records its key, and 100 of them push out the
  // earlier ones.
  for (int i = 0; i < 100; ++i) {
    buffer.ingest(resume("\"k" + std::to_string(i) + "\"", "", "\"\""), 1, anchor, 100, 0, 0);
  }
  EXPECT_EQ(buffer.recentIds().size(), 100u);
  EXPECT_EQ(buffer.ingest(resume("\"a\""), 0, anchor, 100, 0, 0), Result::stored)
      << "the oldest key was forgotten";
}

} // namespace
} // namespace qm
