/*
 * Runs a coordinator against a recording web view and placeholder, on an executor whose clock
 * moves only when a test advances it. Tests feed in launch events and navigation callbacks, then
 * read back the loads, stops, placeholder state and log lines. The fake view hands out the
 * navigation ids, and tests pass its lastNavigation back to report on the newest navigation.
 * Queued and timed work reaches the fakes once the executor runs, so checks before and after an
 * advance tell immediate effects from delayed ones.
 */
#include "app/shell/ShellLoadCoordinator.h"

#include "base/dispatch/ManualExecutor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm {
namespace {

using Placeholder = ShellPlaceholderState;

// Records what is asked of it and loads nothing. Loads, reloads and page-started navigations draw
// ids from one counter, so the first id is 1 and no two navigations share one.
class FakeWebView : public ShellWebView {
public:
  struct Load {
    std::string url;
    double timeout;
  };
  std::vector<Load> loads;
  int reloads = 0;
  int stops = 0;
  // When set, load and reloadFromOrigin still record the call but answer nullopt and leave
  // lastNavigation as it was.
  bool answerNothing = false;
  ShellNavigationId lastNavigation = 0;

  std::optional<ShellNavigationId> load(const std::string &url, double timeout) override {
    loads.push_back({url, timeout});
    return next();
  }
  std::optional<ShellNavigationId> reloadFromOrigin() override {
    ++reloads;
    return next();
  }
  void stopLoading() override { ++stops; }

  // Hands out an id for a navigation the page starts itself. It adds nothing to loads, and the
  // test must report it with didStartNavigation.
  ShellNavigationId pageNavigation() { return ++lastNavigation; }

private:
  std::optional<ShellNavigationId> next() {
    if (answerNothing) {
      return std::nullopt;
    }
    return ++lastNavigation;
  }
};

class FakePlaceholder : public ShellPlaceholder {
public:
  std::optional<Placeholder> state;
  bool visible = false;
  std::function<void()> onTryAgain;

  void apply(Placeholder s) override { state = s; }
  void setVisible(bool v) override { visible = v; }
  void setOnTryAgain(std::function<void()> f) override { onTryAgain = std::move(f); }
};

class ShellLoadCoordinatorTest : public ::testing::Test {
protected:
  // The members the coordinator refers to are declared before it: it is built last, from live
  // objects, and destroyed first.
  dispatch::ManualExecutor executor;
  FakeWebView view;
  FakePlaceholder placeholder;
  std::optional<std::string> appURL = "https://quillmarch.example/";
  std::vector<std::string> lines;
  std::shared_ptr<ShellLoadCoordinator> coordinator = ShellLoadCoordinator::create(
      view, placeholder, [this] { return appURL; }, executor.makeSerialQueue("main"),
      [this](std::string_view line) { lines.emplace_back(line); });

  // The reducer loads on the second of the two events, so this starts generation 1 with a 20 s
  // time-out.
  void launch() {
    coordinator->handle(ShellLoadEvents::Prepare{}, "prepared");
    coordinator->handle(ShellLoadEvents::Release{}, "released");
  }
  void failLast(std::int64_t code) {
    coordinator->didFail(view.lastNavigation, std::string(ShellLoadErrors::urlDomain), code);
  }
};

TEST_F(ShellLoadCoordinatorTest, LaunchLoadsOnceAndHidesThePlaceholderOnCommit) {
  EXPECT_TRUE(placeholder.visible);
  EXPECT_EQ(placeholder.state, Placeholder::loading);
  launch();
  ASSERT_EQ(view.loads.size(), 1u);
  EXPECT_EQ(view.loads[0].url, "https://quillmarch.example/");
  EXPECT_EQ(view.loads[0].timeout, 20);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[ShellLoad] released \u2192 phase=provisional attempt=0 inFlight=1 "
                      "commands=" +
                          describe({ShellLoadCommands::Load{1, 20}}));

  coordinator->didCommit(view.lastNavigation);
  EXPECT_FALSE(placeholder.visible);
  coordinator->didFinish(view.lastNavigation);
  EXPECT_EQ(coordinator->state().phase, ShellLoadPhase::usable);
  // Our own time-out of the finished load changes nothing.
  executor.advance(60);
  // The 20 s timer has passed by now, but the finish cleared inFlight, so generation 1 matches
  // nothing and no stop follows.
  EXPECT_EQ(view.stops, 0);
  EXPECT_EQ(view.loads.size(), 1u);
}

// With a trace log, the routine steps go there and the log keeps only what
// went wrong: a failed load, a load of ours that timed out, a lost web process;
// an empty trace writes the routine steps nowhere.
TEST(ShellLoadCoordinatorTraceTest, RoutineStepsGoToTheTraceAndWhatWentWrongToTheLog) {
  for (const bool traced : {true, false}) {
    dispatch::ManualExecutor executor;
    FakeWebView view;
    FakePlaceholder placeholder;
    std::vector<std::string> logged;
    std::vector<std::string> trace;
    const log::Sink traceSink =
        traced ? log::Sink([&](std::string_view line) { trace.emplace_back(line); }) : log::Sink();
    auto coordinator = ShellLoadCoordinator::create(
        view, placeholder, [] { return std::optional<std::string>("https://quillmarch.example/"); },
        executor.makeSerialQueue("main"), [&](std::string_view line) { logged.emplace_back(line); },
        traceSink);
    coordinator->handle(ShellLoadEvents::Prepare{}, "prepared");
    coordinator->handle(ShellLoadEvents::Release{}, "released");
    coordinator->didFail(view.lastNavigation, std::string(ShellLoadErrors::urlDomain), -1004);
    executor.advance(1);
    coordinator->didCommit(view.lastNavigation);
    coordinator->didFinish(view.lastNavigation);
    coordinator->contentProcessTerminated(100);
    // Keeps the text before the arrow, the cause of the step, so the check doesn't depend on the
    // state and commands printed after it.
    const auto starts = [](const std::vector<std::string> &lines) {
      std::vector<std::string> heads;
      for (const auto &line : lines) {
        heads.push_back(line.substr(0, line.find(" \u2192")));
      }
      return heads;
    };
    EXPECT_EQ(starts(logged), (std::vector<std::string>{"[ShellLoad] didFail gen 1 "
                                                        "NSURLErrorDomain -1004",
                                                        "[ShellLoad] content process terminated"}))
        << traced;
    EXPECT_EQ(starts(trace), traced ? (std::vector<std::string>{"[ShellLoad] released",
                                                                "[ShellLoad] retry timer gen 2",
                                                                "[ShellLoad] didCommit gen 2",
                                                                "[ShellLoad] didFinish gen 2"})
                                    : std::vector<std::string>{});
  }
}

TEST_F(ShellLoadCoordinatorTest, RefusedConnectionsRetryOnTheScheduleUntilALoadSucceeds) {
  launch();
  // The time-outs start at 30 because 20 belongs to the first load. The waits add up to 7 s, too
  // short for the loads' own time-outs to interfere.
  const double delays[] = {1, 2, 4};
  const double timeouts[] = {30, 45, 60};
  for (int attempt = 0; attempt < 3; ++attempt) {
    failLast(-1004);
    EXPECT_EQ(placeholder.state, Placeholder::retrying);
    EXPECT_TRUE(placeholder.visible);
    // Stops half a second short to show the retry does not come early; the next half second makes
    // it due.
    executor.advance(delays[attempt] - 0.5);
    EXPECT_EQ(view.loads.size(), static_cast<std::size_t>(attempt + 1));
    executor.advance(0.5);
    ASSERT_EQ(view.loads.size(), static_cast<std::size_t>(attempt + 2));
    EXPECT_EQ(view.loads.back().timeout, timeouts[attempt]);
  }
  coordinator->didCommit(view.lastNavigation);
  coordinator->didFinish(view.lastNavigation);
  EXPECT_FALSE(placeholder.visible);
  EXPECT_EQ(coordinator->state().attempt, 0);
}

TEST_F(ShellLoadCoordinatorTest, OwnTimeOutStopsTheLoadAndSwallowsItsCancel) {
  launch();
  executor.advance(20);
  EXPECT_EQ(view.stops, 1);
  EXPECT_EQ(placeholder.state, Placeholder::retrying);
  const auto linesAfterTimeout = lines.size();
  failLast(ShellLoadErrors::cancelled); // the view reports the stop
  // The time-out already cleared inFlight, so the cancel of generation 1 is ignored and the armed
  // retry survives it.
  EXPECT_EQ(lines.size(), linesAfterTimeout);
  executor.advance(1);
  ASSERT_EQ(view.loads.size(), 2u);
  EXPECT_EQ(view.loads.back().timeout, 30);
}

TEST_F(ShellLoadCoordinatorTest, TryAgainAfterAnUnreachableFailureLoadsAtOnceAndDisarmsTheRetry) {
  launch();
  failLast(-1200); // not retried
  EXPECT_EQ(placeholder.state, Placeholder::unreachable);
  ASSERT_TRUE(placeholder.onTryAgain);
  placeholder.onTryAgain();
  EXPECT_EQ(placeholder.state, Placeholder::loading);
  ASSERT_EQ(view.loads.size(), 2u);
  EXPECT_EQ(view.loads.back().timeout, 20);

  failLast(-1009); // retried after 1 s, but the user presses first
  placeholder.onTryAgain();
  EXPECT_EQ(view.loads.size(), 3u);
  // Leaves nothing in flight, so a timer still armed would be free to load and the check below
  // would catch it.
  failLast(-1200);
  executor.advance(5); // the disarmed timer loads nothing
  EXPECT_EQ(view.loads.size(), 3u);
}

TEST_F(ShellLoadCoordinatorTest, MissingNavigationsBecomeLaterSyntheticFailures) {
  appURL.reset();
  launch();
  EXPECT_TRUE(view.loads.empty());
  EXPECT_EQ(placeholder.state, Placeholder::loading); // not yet: delivered later
  executor.runUntilIdle();
  EXPECT_EQ(placeholder.state, Placeholder::unreachable);
  EXPECT_EQ(lines.back().rfind("[ShellLoad] synthetic failure: no app URL", 0), 0u);

  // A failed reload of a shown page leaves the page as it was.
  appURL = "https://quillmarch.example/";
  placeholder.onTryAgain();
  coordinator->didCommit(view.lastNavigation);
  coordinator->didFinish(view.lastNavigation);
  // The reload is asked for but gets no navigation. Its synthetic failure restores the usable
  // phase kept in priorPhase, with no placeholder.
  view.answerNothing = true;
  EXPECT_TRUE(coordinator->recover(RecoverSource::authWatchdog));
  executor.runUntilIdle();
  EXPECT_EQ(coordinator->state().phase, ShellLoadPhase::usable);
  EXPECT_FALSE(placeholder.visible);
}

TEST_F(ShellLoadCoordinatorTest, CrashesReloadAndPageNavigationsAreAdopted) {
  launch();
  coordinator->didCommit(view.lastNavigation);
  coordinator->didFinish(view.lastNavigation);

  const ShellNavigationId link = view.pageNavigation();
  coordinator->didStartNavigation(link);
  // Navigation ids and generations are separate counters; both happen to be 2 here, after one
  // load.
  EXPECT_EQ(coordinator->generation(link), 2);
  coordinator->didFail(link, std::string(ShellLoadErrors::urlDomain), -1004);
  EXPECT_EQ(coordinator->state().phase, ShellLoadPhase::usable); // old page stays
  EXPECT_FALSE(placeholder.visible);

  coordinator->contentProcessTerminated(100);
  EXPECT_EQ(view.loads.size(), 2u); // at once
  EXPECT_TRUE(placeholder.visible);
  // 109 - 100 = 9 is under the 10 s window, and attempt is 0 since the finish, so the wait is the
  // first delay of 1 s.
  coordinator->contentProcessTerminated(109); // repeated: waits for the schedule
  EXPECT_EQ(view.loads.size(), 2u);
  executor.advance(1);
  EXPECT_EQ(view.loads.size(), 3u);
}

TEST_F(ShellLoadCoordinatorTest, TimersOfAGoneCoordinatorDoNothing) {
  launch();
  failLast(-1004);
  // The fake placeholder outlives the coordinator and still holds the callback, so a late press
  // can be played.
  auto &tryAgain = placeholder.onTryAgain;
  coordinator.reset();
  // Long enough for both the 1 s retry and the 20 s load time-out to come due.
  executor.advance(60);
  tryAgain();
  EXPECT_EQ(view.loads.size(), 1u);
}

} // namespace
} // namespace qm
