/*
 * Feeds hand-made frames to BlockingEngine::updateState() and checks what each leaves behind: the
 * return value, the fields of currentState, the log lines, and in places the state on disk and the
 * published addresses. A test builds an engine from a seeded harness, ingests frames in order, and
 * reads the engine's members directly. Order matters, since a frame is judged against what earlier
 * ones left: the applied generation, the device-narrowed lists and the hard domains. Resolving
 * names is work queued on the harness executor, so resolved addresses are checked only after
 * runUntilIdle().
 */
#include "daemon/core/BlockingEngine.h"
#include "daemon/core/BlockingEngineTestHarness.h"

#include <gtest/gtest.h>

#include <functional>

namespace qm {
namespace {

using testing::EngineHarness;
using testing::makeFrame;
using Source = BlockingEngine::StateSource;
using List = std::vector<std::string>;

// Holds one harness and one engine for the tests that need a single starting point. The table
// tests build a harness of their own for each case instead.
class BlockingEngineIngestTest : public ::testing::Test {
protected:
  // Seeding comes before build(), so the engine starts from that state. With shouldBlock off and
  // no domains listed, a first frame that blocks counts as a change: it logs that the backend
  // engages blocking, and takes the "added" branch rather than "changed".
  void SetUp() override {
    h.seedState([](BlockingState &state) { state.shouldBlock = false; });
    // The one name given an address here. Tests that look at resolvedIPs have to block
    // device.example to see any.
    h.dns["device.example"] = {"192.0.2.5"};
    engine = h.build();
  }

  // Passes recovery as false, so the account-deletion guard applies, and gives no dispatch time.
  // The result is true only when the frame's policy was taken over; a false can still come with
  // side effects, as with a stale generation. Recovery frames have to call updateState() directly.
  bool ingest(const BlockingStateData &frame, Source source = Source::deviceSync) {
    return engine->updateState(frame, source, false, std::nullopt);
  }

  // Declared before the engine, so it is destroyed after the fixture's pointer to the engine is
  // released.
  EngineHarness h;
  std::shared_ptr<BlockingEngine> engine;
};

// Follows one full frame through the whole accepted path. The device list has domains but no apps,
// which makes applyDeviceNarrowing() take the domains from the device list and fall back to the
// account's apps.
TEST_F(BlockingEngineIngestTest, AcceptedFrameUpdatesPolicyAnchorAndDiskThenReapplies) {
  auto frame = makeFrame(true, {"account.example"}, 12.5);
  frame.blockedApps = {"com.example.game"};
  frame.deviceBlockedDomains = List{"device.example"};
  frame.enforcementGen = 5;
  // Base, rate and base time are what the formula, anchor and timer checks below rest on. The rate
  // is negative so that the balance is falling.
  frame.energyBase = 12.5;
  frame.energyRate = -0.01;
  frame.energyBaseTime = "2025-12-31T23:59:00Z";
  frame.userId = 42;
  frame.webMeteringOwner = "daemon";
  frame.situationBlockedDomains = List{"situation.example"};
  frame.display.blockReason = "focus";
  frame.calendarBlocking = true;
  int accountObserved = 0;
  engine->removalAccountObserver = [&] { ++accountObserved; };
  h.clocks->advance(5);
  // Both clocks are read before the frame goes in. The exact comparisons below hold because
  // harness time moves only by advance(), so updateState() sees these same values.
  const double wall = h.clocks->wallSeconds();
  const double mono = h.clocks->continuousSeconds();

  ASSERT_TRUE(ingest(frame));

  const BlockingState &state = engine->currentState;
  EXPECT_TRUE(state.shouldBlock);
  EXPECT_EQ(state.energy, 12.5);
  // Narrowed to this device: domains from the device list, apps from the account.
  EXPECT_EQ(state.blockedDomains, List{"device.example"});
  EXPECT_EQ(state.blockedApps, List{"com.example.game"});
  EXPECT_EQ(state.deviceNarrowGen, 5);
  EXPECT_EQ(state.appliedWebEnforcementGen, 5);
  EXPECT_EQ(state.situationBlockedDomains, List{"situation.example"});
  EXPECT_EQ(state.blockReason, "focus");
  EXPECT_EQ(state.lastSync, wall);
  EXPECT_EQ(engine->lastSyncMonotonic, mono);
  EXPECT_EQ(engine->lastCalendarBlocking, true);
  EXPECT_EQ(engine->syncedUserId, "42");
  EXPECT_EQ(engine->lastWebMeteringOwner, "daemon");
  EXPECT_EQ(accountObserved, 1);
  ASSERT_TRUE(engine->currentFormula);
  EXPECT_EQ(engine->energyAnchor, (EnergyClockAnchor{wall, mono}));
  EXPECT_TRUE(engine->thresholdTimer) << "the balance falls to zero: a crossing is ahead";
  // The line mixes two sources. domains=1 and apps=1 count the frame's account lists, while the
  // words after the arrow describe the engine's state: device.example plus situation.example makes
  // 2 sites, and account.example is not among them.
  EXPECT_TRUE(h.hasLine("Sync ok: energy=12.50 shouldBlock=true domains=1 apps=1 → the backend "
                        "engages blocking; blocked: 2 sites (device.example and 1 more) and 1 app "
                        "(com.example.game)"));
  EXPECT_TRUE(h.hasLine("Site blocking applied: 2 domain(s) (energy=12.50)"));

  // Read before the executor runs, so the new lists and sync time must have reached the disk
  // within updateState() itself, not in the queued work.
  const auto onDisk = h.stateOnDisk();
  ASSERT_TRUE(onDisk);
  EXPECT_EQ(onDisk->blockedDomains, List{"device.example"});
  EXPECT_EQ(onDisk->lastSync, wall);

  h.executor.runUntilIdle();
  // Two domains are blocked but one address comes out: situation.example has no entry in the
  // harness DNS and adds nothing.
  EXPECT_EQ(engine->currentState.resolvedIPs, List{"192.0.2.5"});
  EXPECT_EQ(h.published.back().blockedIPs, List{"192.0.2.5"});

  // The same user id again does not call the account observer.
  ASSERT_TRUE(ingest(frame));
  EXPECT_EQ(accountObserved, 1);
}

// Device lists belong to one enforcement generation. A pushed frame of generation 5 finds
// deviceNarrowGen at 5 and leaves the four lists alone; one of generation 6 does not match, so its
// account lists replace them and deviceNarrowGen is cleared.
TEST_F(BlockingEngineIngestTest, PushedFrameKeepsDeviceListsOfItsGenerationOnly) {
  auto device = makeFrame(true, {"account.example"});
  device.deviceBlockedDomains = List{"device.example"};
  device.enforcementGen = 5;
  device.situationBlockedApps = List{"com.example.situation"};
  ASSERT_TRUE(ingest(device));

  // Carries a second account domain, so a wrong copy of the account lists at generation 5 would
  // show in blockedDomains.
  auto pushed = makeFrame(true, {"account.example", "other.example"});
  pushed.enforcementGen = 5;
  ASSERT_TRUE(ingest(pushed, Source::sseEmbedded));
  EXPECT_EQ(engine->currentState.blockedDomains, List{"device.example"});
  EXPECT_EQ(engine->currentState.deviceNarrowGen, 5);
  // Situation lists come only with the device's own poll.
  EXPECT_EQ(engine->currentState.situationBlockedApps, List{"com.example.situation"});

  pushed.enforcementGen = 6;
  ASSERT_TRUE(ingest(pushed, Source::sseEmbedded));
  EXPECT_EQ(engine->currentState.blockedDomains, (List{"account.example", "other.example"}));
  EXPECT_FALSE(engine->currentState.deviceNarrowGen);
  EXPECT_TRUE(h.hasLine("Blocked list changed, re-applying"));
}

// The rule that keeps narrowed lists is for pushed frames alone. A poll with no
// deviceBlockedDomains falls through to the account lists even at the same generation, otherwise a
// device could never leave its narrowing without a new generation.
TEST_F(BlockingEngineIngestTest, DevicePollWithoutDeviceListsRestoresTheAccountLists) {
  auto narrowed = makeFrame(true, {"account.example"});
  narrowed.blockedApps = {"com.example.account"};
  narrowed.deviceBlockedDomains = List{"device.example"};
  narrowed.deviceBlockedApps = List{"com.example.device"};
  narrowed.enforcementGen = 5;
  ASSERT_TRUE(ingest(narrowed));
  ASSERT_EQ(engine->currentState.blockedApps, List{"com.example.device"});

  // Same generation, but the device's own poll: it alone says what is narrowed.
  auto plain = makeFrame(true, {"account.example"});
  plain.blockedApps = {"com.example.account"};
  plain.enforcementGen = 5;
  ASSERT_TRUE(ingest(plain));
  EXPECT_EQ(engine->currentState.blockedDomains, List{"account.example"});
  EXPECT_EQ(engine->currentState.blockedApps, List{"com.example.account"});
  EXPECT_FALSE(engine->currentState.deviceNarrowGen);
}

// Hard lists are compared as vectors, so order counts. The first frame finds an empty list and
// logs "Site blocking applied", which is why the re-apply line must still be absent after it.
TEST_F(BlockingEngineIngestTest, SameHardDomainsInAnotherOrderReapply) {
  ASSERT_TRUE(ingest(makeFrame(true, {"a.example", "b.example"})));
  EXPECT_FALSE(h.hasLine("Blocked list changed, re-applying"));
  ASSERT_TRUE(ingest(makeFrame(true, {"b.example", "a.example"})));
  EXPECT_TRUE(h.hasLine("Blocked list changed, re-applying"));
}

// What each frame of a sequence decides about blocking: applied again,
// activated, deactivated, or left alone ("") when the hard domains it leaves
// are the ones it found, whatever else of their sources changed.
TEST(BlockingEngineIngestDecisionTest, EachFrameReappliesExactlyWhenTheHardDomainsChanged) {
  // One frame, how it arrives, and the log text expected from it; an empty text means that none of
  // the three decisions may be logged.
  struct Step {
    BlockingStateData frame;
    Source source;
    std::string decided;
  };
  // The edit is optional, and an empty std::function throws when called, hence the check before
  // use.
  const auto frame = [](bool shouldBlock, List domains,
                        const std::function<void(BlockingStateData &)> &edit = {}) {
    auto made = makeFrame(shouldBlock, std::move(domains));
    if (edit) {
      edit(made);
    }
    return made;
  };
  const auto poll = Source::deviceSync;
  const auto pushed = Source::sseEmbedded;
  // These are only the openings of the log lines or whole ones; countLines() matches them inside
  // longer lines, so the domain count and energy that follow need no spelling out.
  const std::string reapplied = "Blocked list changed, re-applying";
  const std::string activated = "Site blocking applied";
  const std::string deactivated = "Site blocking removed";
  const auto tracked = [](List names) {
    return [names](BlockingStateData &f) { f.autoTrackDomains = names; };
  };
  // The three fields are set together, and nullopt stands for a field the frame does not carry. A
  // list that is present but empty is a different input, though it too adds no domain.
  const auto situation = [](std::optional<List> blocked, std::optional<List> metered,
                            std::optional<bool> frozen) {
    return [=](BlockingStateData &f) {
      f.situationBlockedDomains = blocked;
      f.situationMeteredDomains = metered;
      f.meteredLaneFrozen = frozen;
    };
  };
  const auto narrowed = [](List device, std::int64_t generation) {
    return [=](BlockingStateData &f) {
      f.deviceBlockedDomains = device;
      f.enforcementGen = generation;
    };
  };
  const auto generation = [](std::int64_t value) {
    return [=](BlockingStateData &f) { f.enforcementGen = value; };
  };
  // Steps within a case build on each other. Take the tracked-name case: with shouldBlock false, a
  // tracked name does not count as hard, so {a, t} shrinks to {a} (re-applied), then to nothing
  // (removed). The last frame has the same lists but shouldBlock true, which makes both names hard
  // again (applied). The list can thus change through shouldBlock alone.
  const std::vector<std::pair<const char *, std::vector<Step>>> cases = {
      {"the same policy again",
       {{frame(true, {"a.example", "b.example"}), poll, activated},
        {frame(true, {"a.example", "b.example"}), poll, ""},
        {frame(true, {"a.example", "b.example"}), pushed, ""}}},
      {"the same names in another order",
       {{frame(true, {"a.example", "b.example"}), poll, activated},
        {frame(true, {"b.example", "a.example"}), poll, reapplied}}},
      {"blanks and padding only",
       {{frame(true, {"a.example"}), poll, activated},
        {frame(true, {" a.example\t", "", "a.example"}), poll, ""}}},
      {"another case is another list",
       {{frame(true, {"a.example"}), poll, activated},
        {frame(true, {"A.example"}), poll, reapplied}}},
      {"a tracked name while blocking adds nothing",
       {{frame(true, {"a.example"}), poll, activated},
        {frame(true, {"a.example"}, tracked({"a.example", "t.example"})), poll, ""}}},
      {"a tracked name leaves the list when not blocking",
       {{frame(false, {"a.example", "t.example"}), poll, activated},
        {frame(false, {"a.example", "t.example"}, tracked({"t.example"})), poll, reapplied},
        {frame(false, {"a.example", "t.example"}, tracked({"a.example", "t.example"})), poll,
         deactivated},
        {frame(true, {"a.example", "t.example"}, tracked({"a.example", "t.example"})), poll,
         activated}}},
      {"emptied, still empty, refilled",
       {{frame(true, {"a.example"}), poll, activated},
        {frame(false, {}), poll, deactivated},
        {frame(true, {}), poll, ""},
        {frame(true, {"a.example"}), poll, activated}}},
      {"situation lists come with the poll only",
       {{frame(true, {"a.example"}), poll, activated},
        {frame(true, {"a.example"}, situation(List{"s.example"}, std::nullopt, std::nullopt)), poll,
         reapplied},
        {frame(true, {"a.example"}), pushed, ""},
        {frame(true, {"a.example"}, situation(List{"a.example"}, std::nullopt, std::nullopt)), poll,
         reapplied},
        {frame(true, {"a.example"}, situation(List{}, std::nullopt, std::nullopt)), poll, ""}}},
      {"the metered situation list counts while the lane is frozen",
       {{frame(true, {"a.example"}), poll, activated},
        {frame(true, {"a.example"}, situation(std::nullopt, List{"m.example"}, false)), poll, ""},
        {frame(true, {"a.example"}, situation(std::nullopt, List{"m.example"}, true)), poll,
         reapplied},
        {frame(true, {"a.example"}, situation(std::nullopt, List{"m.example"}, std::nullopt)), poll,
         reapplied}}},
      {"a pushed frame keeps the device lists of its generation",
       {{frame(true, {"a.example"}, narrowed({"d.example"}, 5)), poll, activated},
        {frame(true, {"a.example", "o.example"}, generation(5)), pushed, ""},
        {frame(true, {"a.example", "o.example"}, generation(6)), pushed, reapplied}}},
      {"nothing to block, twice", {{frame(false, {}), poll, ""}, {frame(false, {}), poll, ""}}},
  };
  const std::vector<std::string> decisions = {reapplied, activated, deactivated};
  // A new harness for each case keeps the lists, generation and log of one case out of the next.
  for (const auto &[name, steps] : cases) {
    EngineHarness h;
    h.seedState([](BlockingState &state) { state.shouldBlock = false; });
    const auto engine = h.build();
    for (std::size_t i = 0; i < steps.size(); ++i) {
      // Log lines pile up over the steps of a case, so the counts are taken before each frame and
      // only the difference is judged.
      std::vector<std::size_t> before;
      for (const auto &line : decisions) {
        before.push_back(h.countLines(line));
      }
      ASSERT_TRUE(engine->updateState(steps[i].frame, steps[i].source, false, std::nullopt))
          << name << ", frame " << i;
      for (std::size_t d = 0; d < decisions.size(); ++d) {
        // All three texts are checked each time: the expected one must appear exactly once more
        // and the others not at all. An empty expectation equals none of them, so each difference
        // must be 0.
        EXPECT_EQ(h.countLines(decisions[d]) - before[d],
                  decisions[d] == steps[i].decided ? 1u : 0u)
            << name << ", frame " << i << ": " << decisions[d];
      }
    }
  }
}

// Generation 7 arrives after 8 was applied. updateState() still refreshes token validity and runs
// the lease reconcile, then returns before the policy copy, the generation counter and the sync
// clock.
TEST_F(BlockingEngineIngestTest, StaleConfigurationGenerationChangesNoPolicy) {
  auto newer = makeFrame(false, {});
  newer.enforcementGen = 8;
  ASSERT_TRUE(ingest(newer));
  const auto lastSync = engine->currentState.lastSync;
  const auto generation = engine->stateUpdateGeneration;
  engine->authTokenInvalid = true;

  // Time has to move here, or lastSync would compare equal even if the stale frame had renewed it.
  h.clocks->advance(10);
  auto older = makeFrame(true, {"a.example"});
  older.enforcementGen = 7;
  EXPECT_FALSE(ingest(older));
  EXPECT_TRUE(h.hasLine("web config frame DISCARDED (stale enforcement_gen 7 < applied 8)"));
  EXPECT_TRUE(h.hasLine("config frame STALE (enforcement_gen)"));
  EXPECT_FALSE(engine->currentState.shouldBlock);
  EXPECT_TRUE(engine->currentState.blockedDomains.empty());
  EXPECT_EQ(engine->currentState.lastSync, lastSync);
  EXPECT_EQ(engine->stateUpdateGeneration, generation);
  EXPECT_FALSE(engine->authTokenInvalid) << "a device-sync frame still proves the token";

  // Once a generation was applied, a frame without one cannot be placed.
  EXPECT_FALSE(ingest(makeFrame(true, {"a.example"})));
}

TEST_F(BlockingEngineIngestTest, MissingFlagsAndThresholdsTakeTheirDefaults) {
  // Set to the opposite of the defaults, or away from them, to show that a missing field resets
  // the value and does not keep the previous one.
  engine->currentState.notifyMacosNoLp = false;
  engine->currentState.notifyMacosLowLp = true;
  engine->currentState.lowLpThreshold = 7;
  ASSERT_TRUE(ingest(makeFrame(false, {})));
  const BlockingState &state = engine->currentState;
  EXPECT_FALSE(state.notifyMacosLowLp);
  EXPECT_TRUE(state.notifyMacosNoLp);
  EXPECT_FALSE(state.notifyMacosHighLp);
  EXPECT_TRUE(state.notifyMacosAutoTrackStart);
  EXPECT_TRUE(state.notifyMacosAutoTrackStop);
  EXPECT_EQ(state.notifyMacosAppBlocked, true);
  EXPECT_EQ(state.lowLpThreshold, 2.0);
  EXPECT_EQ(state.highLpThreshold, 10.0);
}

// Walks the list from filled to empty to filled. The energies 3, 4 and 0 differ so that each log
// line can be tied to its frame, and the last one shows that sites are applied at a balance of 0
// too.
TEST_F(BlockingEngineIngestTest, EmptiedHardListRemovesBlockingAndRefillingActivatesIt) {
  ASSERT_TRUE(ingest(makeFrame(true, {"device.example"}, 3)));
  h.executor.runUntilIdle();
  ASSERT_FALSE(engine->currentState.resolvedIPs.empty());

  ASSERT_TRUE(ingest(makeFrame(false, {}, 4)));
  EXPECT_TRUE(h.hasLine("Site blocking removed: no domain left to block (energy=4.00)"));
  // Checked without running the executor: removeBlocking() has to drop the addresses during the
  // call, unlike resolving, which is queued.
  EXPECT_TRUE(engine->currentState.resolvedIPs.empty());

  ASSERT_TRUE(ingest(makeFrame(true, {"device.example"}, 0)));
  EXPECT_TRUE(h.hasLine("Site blocking applied: 1 domain(s) (energy=0.00)"));
}

// Each state line says what is blocked, and a frame that lifts a block the
// engine engaged by itself says it lifts it: no two lines say opposite things
// of one state, and a poll at rest never reads "shouldBlock=false" alone
// while a site stays blocked.
TEST_F(BlockingEngineIngestTest, StateLinesSayWhatIsBlockedAndWhatChanged) {
  auto frame = makeFrame(false, {"blocked.example"}, 0.0);
  frame.autoTrackDomains = {"video.example"};
  // engagedHere becomes the seeded shouldBlock. Against a frame that says false, true gives the
  // "lifts blocking" words and false gives none. The energy 9.999965035915375 checks rounding:
  // both places in the line must read 10.00.
  const struct {
    const char *what;
    bool engagedHere;
    double energy;
    const char *line;
  } cases[] = {
      {"the backend lifts the block engaged at 0 coins", true, 0.0,
       "Sync ok: energy=0.00 shouldBlock=false domains=1 apps=0 → the backend lifts blocking; "
       "blocked: 1 site (blocked.example); metered: 1 site closed, no coins left"},
      {"a poll at rest with coins", false, 9.999965035915375,
       "Sync ok: energy=10.00 shouldBlock=false domains=1 apps=0 → blocked: 1 site "
       "(blocked.example); metered: 1 site open while coins last (10.00 left)"},
  };
  for (const auto &c : cases) {
    EngineHarness local;
    // The seeded lists equal the frame's, so the hard domains do not change and the sync line
    // alone has to tell the story.
    local.seedState([&](BlockingState &state) {
      state.shouldBlock = c.engagedHere;
      state.blockedDomains = {"blocked.example"};
      state.autoTrackDomains = {"video.example"};
    });
    auto e = local.build();
    frame.energy = c.energy;
    ASSERT_TRUE(e->updateState(frame, Source::deviceSync, false, std::nullopt)) << c.what;
    EXPECT_TRUE(local.hasLine(c.line)) << c.what << "\n" << local.lines.back();
    EXPECT_EQ(local.countLines("shouldBlock="), 1u) << c.what;
  }
}

// Both guards return before the frame touches the state, so shouldBlock and lastSync stay as they
// were. The two sources differ so that both names are seen in the log.
TEST_F(BlockingEngineIngestTest, GuardsIgnoreFramesWhileLatchedOrInert) {
  engine->currentState.accountDeletedAt = 1'767'000'000;
  EXPECT_FALSE(ingest(makeFrame(true, {"a.example"}), Source::sseEmbedded));
  EXPECT_TRUE(
      h.hasLine("updateState: account confirmed deleted → ignoring frame (source=sseEmbedded)"));

  // The deletion guard is tested first in updateState(), so it must be released for the removal
  // guard to be reached.
  engine->currentState.accountDeletedAt.reset();
  engine->removalInert = true;
  EXPECT_FALSE(ingest(makeFrame(true, {"a.example"})));
  EXPECT_TRUE(h.hasLine("updateState: removal committed → ignoring frame (source=deviceSync)"));
  EXPECT_FALSE(engine->currentState.shouldBlock);
  EXPECT_FALSE(engine->currentState.lastSync);
}

// A recovery frame gets past the deletion guard but must still pass the generation check, which
// comes before the web state is cleared. With 9 applied, generation 3 is turned away and the latch
// holds; generation 10 passes and unlatches.
TEST_F(BlockingEngineIngestTest, RecoveryFrameUnlatchesOnlyWhenItPassesTheGenerationFence) {
  engine->currentState.accountDeletedAt = 1'767'000'000;
  engine->currentState.appliedWebEnforcementGen = 9;
  auto older = makeFrame(true, {"a.example"});
  older.enforcementGen = 3;
  EXPECT_FALSE(engine->updateState(older, Source::deviceSync, true, std::nullopt));
  EXPECT_TRUE(h.hasLine("updateState: recovery frame REJECTED by the config-gen fence"));
  EXPECT_TRUE(engine->accountDeletionLatched());

  older.enforcementGen = 10;
  EXPECT_TRUE(engine->updateState(older, Source::deviceSync, true, std::nullopt));
  EXPECT_FALSE(engine->accountDeletionLatched());
  EXPECT_TRUE(h.hasLine("BEACON DLOG account_deletion disp=recovered action=unlatch"));
  // Unlatching happens before persistState() in the same call, so the deletion mark is gone from
  // disk as well and would not return on a reload.
  EXPECT_FALSE(h.stateOnDisk()->accountDeletedAt);
}

} // namespace
} // namespace qm
