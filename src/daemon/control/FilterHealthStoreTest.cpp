#include "daemon/control/FilterHealthStore.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using json::Json;
using Outcome = FilterHealthStore::Outcome;

constexpr std::uint64_t second = 1'000'000'000;

struct Fixture {
  std::uint64_t now = 1000 * second;
  FilterHealthStore store{[this] { return now; }};

  static Json report(const char *state, std::uint64_t observed, std::uint64_t sent) {
    return Json{
        {"schema", 1}, {"state", state}, {"observed_at_ns", observed}, {"sent_at_ns", sent}};
  }
};

Json with(Json report, const char *key, Json value) {
  if (value.is_discarded()) {
    report.erase(key);
  } else {
    report[key] = std::move(value);
  }
  return report;
}

TEST(FilterHealthStoreTest, MalformedReportsAreRejectedByTheirFirstBadKeyAndDropTheStoredOne) {
  const Json good = Fixture::report("on", 990 * second, 990 * second);
  const Json missing = Json(Json::value_t::discarded);
  struct Case {
    Json report;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {Json::object(), "schema"},
      {Json(nullptr), "schema"},
      {with(good, "schema", 1.0), "schema"},
      {with(good, "schema", true), "schema"},
      {with(good, "schema", 2), "schema"},
      {with(good, "state", "On"), "state"},
      {with(good, "state", "enabled"), "state"},
      {with(good, "state", 1), "state"},
      {with(good, "observed_at_ns", -1), "observed_at_ns"},
      {with(good, "observed_at_ns", 5.0), "observed_at_ns"},
      {with(good, "observed_at_ns", std::numeric_limits<std::uint64_t>::max()), "observed_at_ns"},
      {with(good, "sent_at_ns", missing), "sent_at_ns"},
      {with(with(good, "state", "x"), "sent_at_ns", missing), "state"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.report.dump());
    Fixture f;
    ASSERT_EQ(f.store.apply(good), Outcome{FilterHealthStore::Accepted{}});
    EXPECT_EQ(f.store.apply(c.report), Outcome{FilterHealthStore::Rejected{c.reason}});
    EXPECT_EQ(f.store.served(), std::nullopt);
  }
}

TEST(FilterHealthStoreTest, OnlyALaterSendReplacesTheStoredReportAndTheFutureIsRefused) {
  Fixture f;
  EXPECT_EQ(f.store.apply(Fixture::report("checking", 995 * second, 996 * second)),
            Outcome{FilterHealthStore::Accepted{}});
  EXPECT_EQ(f.store.apply(Fixture::report("on", 999 * second, 996 * second)),
            Outcome{FilterHealthStore::IgnoredOlder{}});
  EXPECT_EQ(f.store.served(), (Json{{"state", "checking"}, {"observed_ago_ms", 5000}}));
  EXPECT_EQ(f.store.apply(Fixture::report("cantCheck", 999 * second, 997 * second)),
            Outcome{FilterHealthStore::Accepted{}});

  // Exactly 1 s ahead is still the present.
  EXPECT_EQ(f.store.apply(Fixture::report("off", 1000 * second, 1001 * second)),
            Outcome{FilterHealthStore::Accepted{}});
  EXPECT_EQ(f.store.apply(Fixture::report("on", 1000 * second, 1001 * second + second / 2)),
            Outcome{FilterHealthStore::Rejected{"sent_at_ns is in the future"}});
  EXPECT_EQ(f.store.served(), std::nullopt);
  EXPECT_EQ(f.store.apply(Fixture::report("on", 1002 * second, 1000 * second)),
            Outcome{FilterHealthStore::Rejected{"observed_at_ns is in the future"}});
}

TEST(FilterHealthStoreTest, ServedAgeRunsOnTheClockAndEndsAfterThirtySeconds) {
  Fixture f;
  // Observed half a second ahead: accepted, served as just now.
  ASSERT_EQ(
      f.store.apply(Fixture::report("awaitingApproval", 1000 * second + second / 2, 1000 * second)),
      Outcome{FilterHealthStore::Accepted{}});
  EXPECT_EQ(f.store.served(), (Json{{"state", "awaitingApproval"}, {"observed_ago_ms", 0}}));

  ASSERT_EQ(f.store.apply(Fixture::report("on", 971 * second, 1000 * second + 1)),
            Outcome{FilterHealthStore::Accepted{}});
  EXPECT_EQ(f.store.served(), (Json{{"state", "on"}, {"observed_ago_ms", 29000}}));
  f.now += second;
  EXPECT_EQ(f.store.served(), (Json{{"state", "on"}, {"observed_ago_ms", 30000}}));
  f.now += 1;
  EXPECT_EQ(f.store.served(), std::nullopt);
  // Still stored: an equal send time is older, not new.
  EXPECT_EQ(f.store.apply(Fixture::report("off", 1001 * second, 1000 * second + 1)),
            Outcome{FilterHealthStore::IgnoredOlder{}});
}

// With the daemon's own look, "on" is served only while the look agrees;
// the look is repeated on report only when it no longer stands, and always
// when the lock-in reporter asks.
TEST(FilterHealthStoreTest, AReportOfOnIsServedOnlyWhileTheDaemonSeesTheFilterOn) {
  std::uint64_t now = 1000 * second;
  bool filterOn = false;
  int looks = 0;
  FilterHealthStore store([&] { return now; },
                          [&] {
                            ++looks;
                            return filterOn;
                          });
  const auto servedState = [&] {
    const auto served = store.served();
    return served ? (*served)["state"].get<std::string>() : std::string("(none)");
  };
  std::uint64_t sent = now;
  const auto report = [&](const char *state) {
    sent += 1;
    return store.apply(Fixture::report(state, now, sent));
  };

  // Forged while the filter is off: kept, but the daemon's view is off.
  EXPECT_EQ(report("on"), Outcome{FilterHealthStore::Accepted{}});
  EXPECT_EQ(servedState(), "off");
  EXPECT_EQ(looks, 1);
  // Further reports within 5 s take that look; "off" and the other states
  // are taken as reported without a look.
  now += 2 * second;
  report("on");
  EXPECT_EQ(looks, 1);
  for (const char *state : {"off", "awaitingApproval", "cantCheck", "checking"}) {
    report(state);
    EXPECT_EQ(servedState(), state);
  }
  EXPECT_EQ(looks, 1);
  store.observeNow();
  EXPECT_EQ(looks, 1) << "nothing to confirm while no report of on is held";

  // The filter starts: the next "on" past 5 s looks again and is served.
  filterOn = true;
  now += 4 * second;
  report("on");
  EXPECT_EQ(looks, 2);
  EXPECT_EQ(servedState(), "on");
  // A look that saw it on stands for reports within 5 s too; the reporter's
  // look is fresh.
  now += 3 * second;
  report("on");
  EXPECT_EQ(looks, 2);
  filterOn = false;
  store.observeNow();
  EXPECT_EQ(looks, 3);
  EXPECT_EQ(servedState(), "off");
}

// The filter stops 40 s after the app's first report of "on"; the app goes
// on saying "on" at its pace. The daemon serves on until then, and off
// within 30 s of the stop.
TEST(FilterHealthStoreTest, AnOnOutlivesTheFilterByNoMoreThanThirtySeconds) {
  constexpr int stopAt = 40;
  for (const int every : {30, 29, 4, 1}) {
    std::uint64_t now = 1000 * second;
    bool filterOn = true;
    FilterHealthStore store([&] { return now; }, [&] { return filterOn; });
    std::uint64_t sent = now;
    int offAt = -1;
    for (int t = 0; t <= 400 && offAt < 0; ++t, now += second) {
      filterOn = t < stopAt;
      if (t % every == 0) {
        sent += 1;
        store.apply(Fixture::report("on", now, sent));
      }
      const auto served = store.served();
      const bool on = served && (*served)["state"] == "on";
      if (t < stopAt) {
        EXPECT_TRUE(on) << "every " << every << " s, at " << t << " s";
      } else if (!on) {
        offAt = t;
      }
    }
    EXPECT_GE(offAt, stopAt) << "every " << every << " s";
    EXPECT_LE(offAt, stopAt + 30) << "every " << every << " s";
  }
}

TEST(FilterHealthStoreTest, IntegerTakesOnlyWholeJsonNumbersThatFitSigned64Bits) {
  const Json values[] = {Json(5),        Json(-5),   Json(std::uint64_t{1} << 63),
                         Json(5.0),      Json(true), Json("5"),
                         Json(INT64_MAX)};
  const std::optional<std::int64_t> expected[] = {
      5, -5, std::nullopt, std::nullopt, std::nullopt, std::nullopt, INT64_MAX};
  for (std::size_t i = 0; i < std::size(values); ++i) {
    EXPECT_EQ(FilterHealthStore::integer(&values[i]), expected[i]) << values[i].dump();
  }
  EXPECT_EQ(FilterHealthStore::integer(nullptr), std::nullopt);
}

} // namespace
} // namespace qm
