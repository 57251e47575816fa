/*
 * Checks when a notice starts, grows, is served and holds back a resume, with times passed in as
 * plain seconds so that no test waits on a real clock. Each test gets its own buffer and id
 * counter from the fixture, and the counted ids show which notices remain. What a call returns
 * depends on the calls before it, so the steps of a test cannot be reordered.
 */
#include "daemon/control/DepletionFeedbackBuffer.h"

#include <gtest/gtest.h>

#include <string>

namespace qm {
namespace {

using Result = DepletionFeedbackBuffer::RecordResult;
constexpr auto app = DepletionTargetKind::app;
constexpr auto website = DepletionTargetKind::website;

// Event ids "ev1", "ev2", ... in order.
struct Ids {
  int next = 0;
  std::string operator()() { return "ev" + std::to_string(++next); }
};

class DepletionFeedbackBufferTest : public ::testing::Test {
protected:
  Result record(const std::string &target, double at, std::int64_t epoch = 0,
                std::optional<std::string> session = std::nullopt, DepletionTargetKind kind = app) {
    // The lambda reaches the fixture's counter through `this`; passing `ids` itself would copy it
    // into the std::function, and each notice would be "ev1".
    return buffer.record(target, kind, epoch, at, session, [this] { return ids(); });
  }
  std::size_t servedCount(double at, std::int64_t epoch = 0) const {
    return buffer.served(epoch, at).size();
  }

  DepletionFeedbackBuffer buffer;
  Ids ids;
};

TEST_F(DepletionFeedbackBufferTest, OneRunOutIsOneNoticeServedOnceSettled) {
  EXPECT_EQ(record("com.a", 0, 0, "s1"), Result::started);
  EXPECT_EQ(record("b.example", 0.4, 0, "s2", website), Result::extended);
  // The last target came at 0.4 s, so the quiet second ends at 1.4 s: 0.9 is still collecting, 1.5
  // is settled.
  EXPECT_EQ(servedCount(0.9), 0u);
  ASSERT_EQ(servedCount(1.5), 1u);
  EXPECT_EQ(servedCount(29.9), 1u);
  EXPECT_EQ(servedCount(30), 0u);
  EXPECT_EQ(servedCount(1.5, 1), 0u);
  EXPECT_EQ(buffer.served(0, 1.5)[0].statusFields(), json::Json::parse(R"({
    "event_id": "ev1",
    "targets": [{"target": "com.a", "kind": "app"}, {"target": "b.example", "kind": "website"}],
    "closing_session_ids": ["s1", "s2"]})"));
}

TEST_F(DepletionFeedbackBufferTest, ATrickleOfTargetsSettlesAtFourSecondsAndStaysSettled) {
  // Targets at 0, 0.5, ... 3.5 s never leave a quiet second, so only the 4 s limit can settle this
  // notice.
  for (int i = 0; i < 8; ++i) {
    record("app" + std::to_string(i), 0.5 * i);
    EXPECT_EQ(servedCount(0.5 * i), 0u) << i;
  }
  EXPECT_FALSE(buffer.entries()[0].settledOnce);
  EXPECT_EQ(record("app8", 4), Result::extended);
  EXPECT_TRUE(buffer.entries()[0].settledOnce);
  // Only 0.2 s after the last target, yet served: a notice that has settled does not go back to
  // collecting.
  EXPECT_EQ(servedCount(4.2), 1u);
}

TEST_F(DepletionFeedbackBufferTest, DuplicatesCapsAndLateTargetsAreIgnored) {
  record("com.a", 0, 0, "s1");
  // The repeated target adds nothing, but its session id is still collected.
  EXPECT_EQ(record("com.a", 0.1, 0, "s2"), Result::ignored);
  EXPECT_EQ(buffer.entries()[0].closingSessionIds, (std::vector<std::string>{"s1", "s2"}));
  for (int i = 1; i < 20; ++i) {
    EXPECT_EQ(record("t" + std::to_string(i), 0.2, 0, "x" + std::to_string(i)), Result::extended);
  }
  EXPECT_EQ(record("t20", 0.2, 0, "x20"), Result::ignored);
  // s1, s2 and x1 to x20 make 22 session ids, so x38 is the 40th and later ones find no room.
  for (int i = 21; i < 60; ++i) {
    record("t" + std::to_string(i), 0.2, 0, "x" + std::to_string(i));
  }
  EXPECT_EQ(buffer.entries()[0].targets.size(), 20u);
  EXPECT_EQ(buffer.entries()[0].closingSessionIds.size(), 40u);
  EXPECT_EQ(record("late", 31), Result::ignored) << "the episode outlives its notice";
  EXPECT_TRUE(buffer.served(0, 31).empty());
}

TEST_F(DepletionFeedbackBufferTest, AnEndedEpisodeOrANewEpochStartsANewNotice) {
  record("com.a", 0);
  buffer.endEpisode();
  EXPECT_EQ(record("com.a", 2), Result::started);
  EXPECT_EQ(buffer.entries().back().eventId, "ev2");
  EXPECT_EQ(servedCount(3.5), 2u) << "the ended episode's notice is still served";
  EXPECT_EQ(record("com.a", 3.6, 1), Result::started);
  EXPECT_EQ(servedCount(5), 0u);
  EXPECT_EQ(servedCount(5, 1), 1u);
  // These notices take ids ev4 to ev8, which fills the limit of five and leaves none of the
  // earlier ones.
  for (int i = 0; i < 5; ++i) {
    buffer.endEpisode();
    record("com.b", 6, 1);
  }
  EXPECT_EQ(buffer.entries().size(), 5u);
  EXPECT_EQ(buffer.entries().front().eventId, "ev4");
}

TEST_F(DepletionFeedbackBufferTest, HoldsAResumeOnlyWhileTheNoticeIsCollecting) {
  record("com.a", 10);
  record("com.b", 10.5);
  struct Case {
    double receivedAt;
    double now;
    std::int64_t epoch;
    bool holds;
  };
  // The notice starts at 10 s and settles at 11.5 s, so a resume received at 9 s predates it, and
  // one asked about at 11.5 s no longer waits.
  const Case cases[] = {
      {11, 11, 0, true},    {11, 11, 1, false}, {9, 11, 0, false},
      {11, 11.5, 0, false}, {11, 14, 0, false}, {10, 10.9, 0, true},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(buffer.holdsResume(c.receivedAt, c.epoch, c.now), c.holds)
        << c.receivedAt << " " << c.now << " " << c.epoch;
  }
  EXPECT_FALSE(buffer.holdsResume(5, 0, 10.2)) << "received 5 s ago or more";
}

} // namespace
} // namespace qm
