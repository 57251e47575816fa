/*
 * Feeds hand-made readings to a tracker and checks both what ingest returns and what stays in the
 * open episode. Time comes only from the numbers put in each reading: a current time, and an
 * uptime clock that can lag behind it to stand for sleep. Tests usually open an episode at 2000 s
 * with uptime 500 s and then send changed readings, since the result depends on the state that
 * earlier calls left. Some tests write to the open episode directly to reach long awake times
 * without many steps.
 */
#include "app/lock-in/LockInEpisodeTracker.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm {
namespace {

constexpr std::uint64_t s = 1'000'000'000;
constexpr std::uint64_t ms = 1'000'000;
constexpr std::uint64_t processStart = 1000 * s;
const LockInCredential credential{"token-a", "device-1", std::nullopt};

// A reading of the blocking service at `now`, observed then, with the uptime
// clock at `uptime`.
LockInReading reading(LockInReadingState state, std::uint64_t now, std::uint64_t uptime) {
  LockInReading r;
  r.control = LockInControl::blockingService;
  r.state = state;
  r.reason = "service_off";
  r.credential = credential;
  r.bootSessionUUID = "boot-1";
  r.nowNs = now;
  r.processStartNs = processStart;
  // Observed at the same moment as the reading, so its age is 0 unless a test moves observedAtNs
  // or nowNs.
  r.awakeSample = LockInReading::AwakeSample{uptime, now};
  return r;
}

LockInReading off(std::uint64_t now, std::uint64_t uptime) {
  return reading(LockInReadingState::off, now, uptime);
}

const LockInEpisodeTracker::Open &episode(const LockInEpisodeTracker &tracker) {
  // at() throws when no episode is open, so a missing episode fails the test instead of adding an
  // empty one to the map.
  return tracker.open.at("blocking_service");
}

TEST(LockInEpisodeTrackerTest, FirstOffOpensAndLaterOffsAccrueTheSmallerStep) {
  LockInEpisodeTracker tracker;
  const auto opening = tracker.ingest(off(2000 * s, 500 * s));
  ASSERT_TRUE(opening);
  EXPECT_EQ(opening->kind, LockInKind::offOpen);
  EXPECT_EQ(opening->atNs, 2000 * s);
  EXPECT_EQ(opening->awakeMs, 0);
  EXPECT_FALSE(opening->startNs);
  EXPECT_EQ(opening->reason, "service_off");
  EXPECT_EQ(opening->account.tokenFingerprint, LockInAccount::fingerprint("token-a"));
  EXPECT_EQ(opening->episodeId, episode(tracker).episodeId);

  EXPECT_FALSE(tracker.ingest(off(2005 * s, 505 * s)));
  EXPECT_EQ(episode(tracker).awakeNs, 5 * s);
  // The machine slept: 10 s passed, the uptime clock moved 2 s.
  EXPECT_FALSE(tracker.ingest(off(2015 * s, 507 * s)));
  // Adds the smaller of the two steps, min(10 s, 2 s), to the 5 s already there.
  EXPECT_EQ(episode(tracker).awakeNs, 7 * s);
}

TEST(LockInEpisodeTrackerTest, AccrualSteps) {
  struct Step {
    std::uint64_t observedStep;
    std::uint64_t uptimeStep;
    std::uint64_t awakeAfter;
    const char *why;
  };
  // In the first case the two half seconds total 1'000'000'000 ns, one short of minStepNs, so the
  // old sample must stay in place; one more nanosecond then accrues the whole 1'000'000'001 ns. In
  // the second, the 14 s gap is lost but its reading becomes the new base, which is why 13 s and
  // not 27 s follows.
  const struct Case {
    std::vector<Step> steps;
  } cases[] = {
      {{{s / 2, s / 2, 0, "half a second waits"},
        {s / 2, s / 2, 0, "exactly one second in total still waits"},
        {1, 1, s + 1, "past one second the whole step accrues"}}},
      {{{14 * s, 14 * s, 0, "over 13 s only restarts sampling"},
        {13 * s, 13 * s, 13 * s, "13 s accrue"}}},
      {{{5 * s, 14 * s, 0, "an uptime step over 13 s accrues nothing"}}},
      {{{10 * s, 2 * s, 2 * s, "slept: the uptime step counts"}}},
  };
  for (const Case &c : cases) {
    LockInEpisodeTracker tracker;
    std::uint64_t now = 2000 * s;
    std::uint64_t uptime = 500 * s;
    ASSERT_TRUE(tracker.ingest(off(now, uptime)));
    for (const Step &step : c.steps) {
      now += step.observedStep;
      uptime += step.uptimeStep;
      EXPECT_FALSE(tracker.ingest(off(now, uptime)));
      EXPECT_EQ(episode(tracker).awakeNs, step.awakeAfter) << step.why;
    }
  }
}

TEST(LockInEpisodeTrackerTest, SampleValidityAndRestarts) {
  // The first sample is taken at 2000 s (uptime 500 s); the second reading is
  // handled at 2020 s with the uptime clock 5 s on.
  struct Case {
    const char *name;
    std::optional<std::uint64_t> observedAgo;
    std::int64_t uptimeStep;
    std::uint64_t processStart;
    std::uint64_t awakeAfter;
    bool sampled;
  };
  const Case cases[] = {
      {"observed 13 s ago is valid", 13 * s, 5 * s, processStart, 5 * s, true},
      {"observed 13 s + 1 ns ago is not", 13 * s + 1, 5 * s, processStart, 0, false},
      {"no observation time", std::nullopt, 5 * s, processStart, 0, false},
      {"uptime went back", 12 * s, -1, processStart, 0, true},
      {"another app process", 12 * s, 5 * s, processStart + 1, 0, true},
  };
  for (const Case &c : cases) {
    LockInEpisodeTracker tracker;
    ASSERT_TRUE(tracker.ingest(off(2000 * s, 500 * s)));
    // Adding the signed step to an unsigned value wraps: -1 becomes 2^64 - 1 and the sum comes out
    // as 500 s less 1 ns.
    LockInReading next = off(2020 * s, static_cast<std::uint64_t>(500 * s + c.uptimeStep));
    next.processStartNs = c.processStart;
    // 13 s before 2020 s is 2007 s, 7 s after the first sample, so the 5 s uptime step is the
    // smaller one and is what accrues.
    next.awakeSample->observedAtNs =
        c.observedAgo ? std::optional<std::uint64_t>(2020 * s - *c.observedAgo) : std::nullopt;
    EXPECT_FALSE(tracker.ingest(next));
    EXPECT_EQ(episode(tracker).awakeNs.value_or(0), c.awakeAfter) << c.name;
    // Tells apart two ways of accruing nothing: an unusable sample leaves none behind, while a
    // restart keeps the new one as the base.
    EXPECT_EQ(episode(tracker).hasSample(), c.sampled) << c.name;
  }
}

TEST(LockInEpisodeTrackerTest, GraceIsResentOncePastSixtySecondsAndOneMillisecond) {
  for (const std::uint64_t awake : {60'000 * ms, 60'001 * ms}) {
    LockInEpisodeTracker tracker;
    ASSERT_TRUE(tracker.ingest(off(2000 * s, 500 * s)));
    // Two seconds short of the wanted total, so the 2 s step below lands exactly on 60'000 ms,
    // which stays quiet, or on 60'001 ms, which equals graceNs and is enough.
    tracker.open.at("blocking_service").awakeNs = awake - 2 * s;
    const auto resent = tracker.ingest(off(2002 * s, 502 * s));
    if (awake == 60'000 * ms) {
      EXPECT_FALSE(resent);
      continue;
    }
    ASSERT_TRUE(resent);
    EXPECT_EQ(resent->kind, LockInKind::offOpen);
    // The resend keeps the opening's own time and id; the awake time is what is new.
    EXPECT_EQ(resent->atNs, 2000 * s);
    EXPECT_EQ(resent->awakeMs, 60'001);
    EXPECT_EQ(resent->episodeId, episode(tracker).episodeId);
    EXPECT_FALSE(tracker.ingest(off(2004 * s, 504 * s))) << "once per boot";
  }
}

TEST(LockInEpisodeTrackerTest, CloseTimeDependsOnWhichProcessLastSawTheOff) {
  for (const bool earlierProcess : {true, false}) {
    LockInEpisodeTracker tracker;
    ASSERT_TRUE(tracker.ingest(off(2000 * s, 500 * s)));
    ASSERT_FALSE(tracker.ingest(off(2010 * s, 510 * s)));
    LockInReading on = reading(LockInReadingState::on, 2100 * s, 600 * s);
    // A process started at 2050 s cannot have seen the off at 2010 s, so the close is dated to
    // that last sighting; the process that did see it dates the close to the on reading, 2100 s.
    on.processStartNs = earlierProcess ? 2050 * s : processStart;
    const auto close = tracker.ingest(on);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->kind, LockInKind::offClose);
    EXPECT_EQ(close->atNs, earlierProcess ? 2010 * s : 2100 * s);
    // Just the 10 s between the two off readings: the 90 s gap before the on reading is over the
    // 13 s limit and adds nothing.
    EXPECT_EQ(close->awakeMs, 10'000);
    EXPECT_EQ(close->bootSessionUUID, "boot-1");
    EXPECT_TRUE(tracker.open.empty());
  }
}

TEST(LockInEpisodeTrackerTest, AnotherTokenClosesTheEpisodeAndTheNextCallOpensAnew) {
  LockInEpisodeTracker tracker;
  const auto first = tracker.ingest(off(2000 * s, 500 * s));
  LockInReading other = off(2005 * s, 505 * s);
  other.credential = LockInCredential{"token-b", "device-1", std::nullopt};
  const auto close = tracker.ingest(other);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->kind, LockInKind::offClose);
  EXPECT_EQ(close->episodeId, first->episodeId);
  EXPECT_EQ(close->atNs, 2005 * s);
  // The same reading goes in again because the call before could return only the close; the new
  // episode opens on this one.
  const auto reopened = tracker.ingest(other);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->kind, LockInKind::offOpen);
  EXPECT_NE(reopened->episodeId, first->episodeId);
  EXPECT_EQ(reopened->account.tokenFingerprint, LockInAccount::fingerprint("token-b"));
}

TEST(LockInEpisodeTrackerTest, SuppressedAndUnknownReadings) {
  LockInEpisodeTracker tracker;
  LockInReading suppressed = off(2000 * s, 500 * s);
  suppressed.suppressed = true;
  EXPECT_FALSE(tracker.ingest(suppressed));
  EXPECT_TRUE(tracker.open.empty());

  LockInReading noDevice = off(2000 * s, 500 * s);
  noDevice.credential->deviceId.clear();
  EXPECT_FALSE(tracker.ingest(noDevice));
  EXPECT_TRUE(tracker.open.empty());

  ASSERT_TRUE(tracker.ingest(off(2000 * s, 500 * s)));
  // On an open episode a suppressed off still moves lastOffSeenNs but drops the sample, so the
  // next off reading has no base to accrue from.
  suppressed.nowNs = 2003 * s;
  EXPECT_FALSE(tracker.ingest(suppressed));
  EXPECT_EQ(episode(tracker).lastOffSeenNs, 2003 * s);
  EXPECT_FALSE(episode(tracker).hasSample());

  ASSERT_FALSE(tracker.ingest(off(2005 * s, 505 * s)));
  ASSERT_TRUE(episode(tracker).hasSample());
  LockInReading unknown = reading(LockInReadingState::unknown, 2006 * s, 506 * s);
  EXPECT_FALSE(tracker.ingest(unknown));
  EXPECT_FALSE(episode(tracker).hasSample());
  // A reading without a boot id returns nothing and leaves the episode open.
  LockInReading noBoot = off(2007 * s, 507 * s);
  noBoot.bootSessionUUID.reset();
  EXPECT_FALSE(tracker.ingest(noBoot));
  EXPECT_EQ(tracker.open.size(), 1u);
}

TEST(LockInEpisodeTrackerTest, AnEpisodeOfAnotherBootIsRebasedByOffAndClosedByOn) {
  LockInEpisodeTracker tracker;
  const auto first = tracker.ingest(off(2000 * s, 500 * s));
  tracker.open.at("blocking_service").awakeNs = 70 * s;
  // Set so that its reset by the reboot shows; awakeNs is already past the 60.001 s grace point.
  tracker.open.at("blocking_service").graceResent = true;

  LockInReading rebooted = off(30 * s, 20 * s);
  rebooted.bootSessionUUID = "boot-2";
  rebooted.processStartNs = 10 * s;
  EXPECT_FALSE(tracker.ingest(rebooted));
  const auto &moved = episode(tracker);
  EXPECT_EQ(moved.episodeId, first->episodeId);
  EXPECT_EQ(moved.bootSessionUUID, "boot-2");
  EXPECT_EQ(moved.openedNs, 30 * s);
  EXPECT_EQ(moved.awakeNs, 70 * s);
  // Tests for presence, not for the bool inside: the field is emptied.
  EXPECT_FALSE(moved.graceResent);
  EXPECT_TRUE(moved.hasSample());
  // Past the grace point already: the next off reading re-sends in this boot.
  LockInReading again = off(35 * s, 25 * s);
  again.bootSessionUUID = "boot-2";
  again.processStartNs = 10 * s;
  const auto resent = tracker.ingest(again);
  ASSERT_TRUE(resent);
  EXPECT_EQ(resent->atNs, 30 * s);

  LockInReading on = reading(LockInReadingState::on, 40 * s, 30 * s);
  on.bootSessionUUID = "boot-3";
  const auto close = tracker.ingest(on);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->bootSessionUUID, "boot-3");
  EXPECT_EQ(close->atNs, 40 * s);
}

TEST(LockInEpisodeTrackerTest, AwakeMillisecondsAreCappedAtThirtyDays) {
  LockInEpisodeTracker::Open open;
  // 40 days are 3'456'000'000 ms, above the cap of 2'592'000'000.
  open.awakeNs = 40ull * 24 * 3600 * s;
  EXPECT_EQ(open.awakeMs(), 2'592'000'000);
  open.awakeNs.reset();
  EXPECT_EQ(open.awakeMs(), 0);
}

TEST(LockInEpisodeTrackerTest, PersistedFormRoundTripsAndRefusesMissingFields) {
  LockInEpisodeTracker tracker;
  ASSERT_TRUE(tracker.ingest(off(2000 * s, 500 * s)));
  tracker.open.at("blocking_service").graceResent = true;
  const json::Json encoded = tracker.toJson();
  EXPECT_EQ(LockInEpisodeTracker::fromJson(encoded), tracker);
  EXPECT_FALSE(encoded["open"]["blocking_service"].contains("awakeSampleUptimeNs") &&
               !episode(tracker).hasSample());

  json::Json missing = encoded;
  // One missing required field refuses the whole tracker, not just this episode; awakeNs and
  // graceResent may be left out and then decode as absent.
  missing["open"]["blocking_service"].erase("openedNs");
  EXPECT_FALSE(LockInEpisodeTracker::fromJson(missing));
  EXPECT_FALSE(LockInEpisodeTracker::fromJson(json::Json::array()));
  json::Json optionalGone = encoded;
  optionalGone["open"]["blocking_service"].erase("awakeNs");
  optionalGone["open"]["blocking_service"].erase("graceResent");
  const auto decoded = LockInEpisodeTracker::fromJson(optionalGone);
  ASSERT_TRUE(decoded);
  EXPECT_FALSE(episode(*decoded).awakeNs);
}

} // namespace
} // namespace qm
