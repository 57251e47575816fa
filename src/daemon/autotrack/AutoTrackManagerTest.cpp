/*
 * Checks the auto-track decisions with a fixed clock and one fixed protected app, so every
 * expected time is exact. Tests describe a situation through inputs(), adjust single fields in a
 * lambda, and pass it to the local evaluate(), which supplies the clock and the protected set. The
 * first four cover evaluate for open, closing and confirmed closed records and for apps without a
 * record; the last two cover closeResolution and shadowing.
 */
#include "daemon/autotrack/AutoTrackManager.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using AutoTrackManager::Close;
using AutoTrackManager::CloseResolution;

constexpr double now = 1'767'000'000;
const std::set<std::string> protectedIds = {"com.apple.Terminal"};

// An open record: no budget end, no reblockEpoch and no closeConfirmed, so each test adds only the
// field it is about.
AutoTrackSessionState session(std::string app) {
  AutoTrackSessionState s;
  s.bundleId = std::move(app);
  s.sessionId = "s-" + s.bundleId;
  s.deviceId = "device";
  s.openedAt = now - 100;
  return s;
}

struct Inputs {
  std::vector<AutoTrackSessionState> sessions;
  std::set<std::string> tracked;
  std::set<std::string> running;
  std::set<std::string> opening;
  bool canOpen = true;
  bool canRemainOpen = true;
  std::set<std::string> situationHard;
};

// Tracked and running apps; the rest at their defaults.
Inputs inputs(std::set<std::string> tracked, std::set<std::string> running) {
  Inputs in;
  in.tracked = std::move(tracked);
  in.running = std::move(running);
  return in;
}

// `edit` runs last, on the finished Inputs, so it can override the defaults as well as add
// sessions.
template <class Edit>
Inputs inputs(std::set<std::string> tracked, std::set<std::string> running, Edit edit) {
  Inputs in = inputs(std::move(tracked), std::move(running));
  edit(in);
  return in;
}

AutoTrackManager::Decision evaluate(const Inputs &in) {
  return AutoTrackManager::evaluate(in.sessions, in.tracked, in.running, in.opening, in.canOpen,
                                    in.canRemainOpen, now, in.situationHard, protectedIds);
}

TEST(AutoTrackManagerTest, OpenSessionsStayOnlyWhileEverythingHolds) {
  auto budgetNow = session("a");
  // The exact boundary: a budget that ends at `now` must already close the session.
  budgetNow.budgetEnd = now;
  auto noBudget = session("a");
  struct Case {
    const char *what;
    AutoTrackSessionState record;
    Inputs in;
    bool kept;
  };
  const Case cases[] = {
      {"running, tracked, no end", noBudget, inputs({"a"}, {"a"}), true},
      {"budget ends now", budgetNow, inputs({"a"}, {"a"}), false},
      {"not running", noBudget, inputs({"a"}, {}), false},
      {"no longer tracked", noBudget, inputs({}, {"a"}), false},
      {"may not remain open", noBudget,
       inputs({"a"}, {"a"}, [](Inputs &in) { in.canRemainOpen = false; }), false},
      {"situation-hard", noBudget,
       inputs({"a"}, {"a"}, [](Inputs &in) { in.situationHard = {"a"}; }), false},
  };
  // Taken by value because the loop writes the record into the case's inputs, and `cases` is
  // const.
  for (auto c : cases) {
    c.in.sessions = {c.record};
    const auto decision = evaluate(c.in);
    ASSERT_EQ(decision.sessions.size(), 1u) << c.what;
    if (c.kept) {
      EXPECT_EQ(decision.sessions[0], c.record) << c.what;
      EXPECT_TRUE(decision.closes.empty()) << c.what;
      continue;
    }
    // Two cases close with different values here: the app that is not running gives false, the
    // untracked one true. The flag must reach both the stored record and the Close.
    const bool running = c.in.running.contains("a");
    auto closed = c.record;
    closed.reblockEpoch = now;
    closed.reblockedWhileRunning = running;
    EXPECT_EQ(decision.sessions[0], closed) << c.what;
    EXPECT_EQ(decision.closes, (std::vector<Close>{{closed, now, running}})) << c.what;
    // Killed exactly when it runs and is tracked.
    EXPECT_EQ(decision.reblockApps.contains("a"), running && c.in.tracked.contains("a")) << c.what;
  }
}

// A record that already has a reblockEpoch yields a Close on every evaluation until it is
// confirmed, and its app is killed while it runs, not opened again.
TEST(AutoTrackManagerTest, ClosingRecordsCloseAgainEveryTime) {
  auto closing = session("a");
  closing.reblockEpoch = now - 30;
  auto future = session("b");
  future.reblockEpoch = now + 30;
  // Already answered, so it must stay false although "b" is running; "a" has no value yet and gets
  // true.
  future.reblockedWhileRunning = false;
  const auto decision = evaluate(inputs({"a", "b"}, {"a", "b"}, [&](Inputs &in) {
    in.sessions = {closing, future};
  }));
  auto stored = closing;
  stored.reblockedWhileRunning = true;
  // "a" keeps its past time, `now - 30`. "b" would start 30 seconds ahead, so its Close is capped
  // at `now` while its record stays unchanged.
  EXPECT_EQ(decision.closes, (std::vector<Close>{{stored, now - 30, true}, {future, now, true}}));
  EXPECT_EQ(decision.sessions, (std::vector<AutoTrackSessionState>{stored, future}));
  EXPECT_EQ(decision.reblockApps, (std::set<std::string>{"a", "b"}));
  EXPECT_TRUE(decision.opens.empty());
}

TEST(AutoTrackManagerTest, TombstonesCarryOnlyTheKillObligation) {
  auto tombstone = [](std::string app) {
    auto s = session(std::move(app));
    s.reblockEpoch = now - 3;
    s.closeConfirmed = true;
    return s;
  };
  // Only "a" is tracked, running and unprotected. "gone" does not run, "untracked" is not tracked,
  // and the last one falls under the protected "com.apple.Terminal" as a sub-bundle, so those
  // three records are dropped.
  const auto decision =
      evaluate(inputs({"a", "gone", "com.apple.Terminal.sub"},
                      {"a", "untracked", "com.apple.Terminal.sub"}, [&](Inputs &in) {
                        in.sessions = {tombstone("a"), tombstone("gone"), tombstone("untracked"),
                                       tombstone("com.apple.Terminal.sub")};
                      }));
  EXPECT_EQ(decision.sessions, (std::vector<AutoTrackSessionState>{tombstone("a")}));
  EXPECT_TRUE(decision.closes.empty());
  EXPECT_EQ(decision.reblockApps, (std::set<std::string>{"a"}));
  // The dropped sub-bundle record still prevents an open in this evaluation, although its app is
  // tracked and running.
  EXPECT_TRUE(decision.opens.empty());
}

TEST(AutoTrackManagerTest, OpensAndReblocks) {
  const std::set<std::string> apps = {"b", "B", "a", "com.apple.Terminal", "flying"};
  const Inputs base = inputs(apps, apps, [](Inputs &in) { in.opening = {"flying"}; });
  auto decision = evaluate(base);
  // Code-point order puts "B" before "a". "flying" is missing because its OPEN is still under way,
  // and for the same reason it is not killed.
  EXPECT_EQ(decision.opens, (std::vector<std::string>{"B", "a", "b", "com.apple.Terminal"}));
  EXPECT_TRUE(decision.reblockApps.empty());

  auto closed = base;
  closed.canOpen = false;
  decision = evaluate(closed);
  EXPECT_TRUE(decision.opens.empty());
  // With opening forbidden, the running apps without a session are killed, except the one in
  // flight and the protected one.
  EXPECT_EQ(decision.reblockApps, (std::set<std::string>{"B", "a", "b"}));

  auto hard = base;
  hard.situationHard = {"a"};
  decision = evaluate(hard);
  EXPECT_EQ(decision.opens, (std::vector<std::string>{"B", "b", "com.apple.Terminal"}));
  // A situation-hard app is refused an open and so ends up among the kills, even though canOpen is
  // true.
  EXPECT_EQ(decision.reblockApps, (std::set<std::string>{"a"}));
}

// Other statuses, a timeout and an answer that could not be decoded all leave the CLOSE owed.
TEST(AutoTrackManagerTest, CloseResolutionSettlesOnlyForbiddenAndNotFound) {
  const std::pair<BackendError, CloseResolution> cases[] = {
      {SyncError::badResponse(404), CloseResolution::settled},
      {SyncError::badResponse(403), CloseResolution::settled},
      {SyncError::badResponse(401), CloseResolution::keepAndRetry},
      {SyncError::badResponse(500), CloseResolution::keepAndRetry},
      {SyncError::timeout(), CloseResolution::keepAndRetry},
      {DecodeFailure{"x"}, CloseResolution::keepAndRetry},
  };
  for (const auto &[error, expected] : cases) {
    EXPECT_EQ(AutoTrackManager::closeResolution(error), expected) << describe(error);
  }
}

TEST(AutoTrackManagerTest, ShadowingFindsIdsThatRunOnlyWithHardBlockedOnes) {
  const std::set<std::string> hard = {"com.outer"};
  // "com.inner" also runs in a chain of its own, which holds nothing hard-blocked, so only
  // "com.outer" is shadowed. Without that second chain, below, both are.
  auto result = AutoTrackManager::shadowing({{"com.inner", "com.outer"}, {"com.inner"}}, hard);
  EXPECT_EQ(result.running, (std::set<std::string>{"com.inner", "com.outer"}));
  EXPECT_EQ(result.shadowed, (std::set<std::string>{"com.outer"}));
  result = AutoTrackManager::shadowing({{"com.inner", "com.outer"}}, hard);
  EXPECT_EQ(result.shadowed, (std::set<std::string>{"com.inner", "com.outer"}));
}

} // namespace
} // namespace qm
