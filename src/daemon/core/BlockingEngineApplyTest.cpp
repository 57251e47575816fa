/*
 * Exercises applying, superseding, removing and retrying on a BlockingEngine whose DNS answers,
 * floor answers and clock come from a harness. applyBlocking leaves the resolving to queued work,
 * so a test sets the answers, applies, and then calls runUntilIdle to carry the request through
 * resolution and back to the store. Retries wait until advance moves time on. Outcomes are read
 * from the engine's state, the state on disk, the published filter states, the log lines and the
 * recorded batches of names asked for.
 */
#include "daemon/core/BlockingEngine.h"
#include "daemon/core/BlockingEngineTestHarness.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using testing::EngineHarness;

class BlockingEngineApplyTest : public ::testing::Test {
protected:
  void SetUp() override {
    h.seedState([](BlockingState &state) {
      state.shouldBlock = true;
      state.blockedDomains = {"a.example", "b.example"};
    });
    h.dns["a.example"] = {"192.0.2.1"};
    h.dns["b.example"] = {"192.0.2.2", "2001:db8::2"};
    // Queued work holds the engine weakly and does nothing once it is gone, so this pointer must
    // live as long as the executor is run.
    engine = h.build();
  }

  // Declared before the engine, so it is destroyed after the fixture's reference to the engine is
  // released.
  EngineHarness h;
  std::shared_ptr<BlockingEngine> engine;
};

TEST_F(BlockingEngineApplyTest, StoresResolvedAddressesAndPublishesThem) {
  h.floorAnswer = {"198.51.100.1"};
  engine->applyBlocking();
  EXPECT_TRUE(engine->currentState.resolvedIPs.empty()) << "resolution runs off the engine queue";
  h.executor.runUntilIdle();

  const BlockingState::ListMap expected = {{"a.example", {"192.0.2.1"}},
                                           {"b.example", {"192.0.2.2", "2001:db8::2"}}};
  EXPECT_EQ(engine->currentState.resolvedIPsByDomain, expected);
  EXPECT_EQ(engine->currentState.resolvedFloorIPs, std::vector<std::string>{"198.51.100.1"});
  ASSERT_TRUE(h.stateOnDisk());
  EXPECT_EQ(h.stateOnDisk()->resolvedIPs, engine->currentState.resolvedIPs);
  ASSERT_FALSE(h.published.empty());
  // Sorted because the test fixes which addresses are published, not their order.
  auto blocked = h.published.back().blockedIPs;
  std::sort(blocked.begin(), blocked.end());
  EXPECT_EQ(blocked, (std::vector<std::string>{"192.0.2.1", "192.0.2.2", "2001:db8::2"}));
}

// Both applies take a generation before any queued work runs. The first request then finds
// generation 2 where it holds 1 and stops before DNS, which leaves one batch and the three seeded
// addresses.
TEST_F(BlockingEngineApplyTest, OfTwoQueuedAppliesOnlyTheSecondResolves) {
  engine->applyBlocking();
  engine->applyBlocking();
  h.executor.runUntilIdle();
  EXPECT_TRUE(h.hasLine(
      "applyBlocking: gen 1 superseded before resolving; the newer apply resolves in its place"));
  EXPECT_EQ(h.resolvedBatches.size(), 1u);
  EXPECT_EQ(engine->currentState.resolvedIPs.size(), 3u);
}

// Covers the second generation check, the one made at the store: the first apply has passed the
// check before resolving when the hook starts generation 2, so its finished answers are dropped.
TEST_F(BlockingEngineApplyTest, AnApplyStartedDuringResolutionSupersedesItsStore) {
  h.duringResolution = [&] {
    h.duringResolution = nullptr;
    h.dns["a.example"] = {"192.0.2.10"};
    // b.example has no stored addresses to fall back on, so the second apply ends with a.example's
    // new address alone.
    h.dns.erase("b.example");
    engine->applyBlocking();
  };
  engine->applyBlocking();
  h.executor.runUntilIdle();
  EXPECT_TRUE(h.hasLine("applyBlocking: superseded resolution (gen 1), skipping state write"));
  EXPECT_EQ(h.resolvedBatches.size(), 2u);
  // Only the second resolution's answers were stored.
  EXPECT_EQ(engine->currentState.resolvedIPs, std::vector<std::string>{"192.0.2.10"});
}

TEST_F(BlockingEngineApplyTest, ARemoveDuringResolutionWins) {
  // The remove moves the generation from 1 to 2 and saves the cleared state at once. The late
  // result of generation 1 must then neither refill the addresses nor save.
  h.duringResolution = [&] { engine->removeBlocking(); };
  engine->applyBlocking();
  h.executor.runUntilIdle();
  EXPECT_TRUE(h.hasLine("applyBlocking: superseded resolution (gen 1), skipping state write"));
  EXPECT_TRUE(engine->currentState.resolvedIPs.empty());
  EXPECT_FALSE(engine->currentState.resolvedIPsByDomain);
  EXPECT_TRUE(h.stateOnDisk()->resolvedIPs.empty());
}

TEST_F(BlockingEngineApplyTest, AnEmptyResolutionKeepsTheLastAddressesButStillSaves) {
  engine->currentState.resolvedIPs = {"192.0.2.99"};
  engine->currentState.resolvedIPsByDomain = BlockingState::ListMap{{"a.example", {"192.0.2.99"}}};
  engine->currentState.resolvedFloorIPs = std::vector<std::string>{"198.51.100.9"};
  h.dns.clear();
  const auto publishedBefore = h.published.size();
  engine->applyBlocking();
  h.executor.runUntilIdle();
  EXPECT_EQ(engine->currentState.resolvedIPs, std::vector<std::string>{"192.0.2.99"});
  EXPECT_EQ(engine->currentState.resolvedFloorIPs, std::vector<std::string>{"198.51.100.9"});
  // A first attempt saves even when it learnt nothing; just the retries skip a save that would
  // change nothing.
  EXPECT_GT(h.published.size(), publishedBefore);
  EXPECT_EQ(h.stateOnDisk()->resolvedIPs, std::vector<std::string>{"192.0.2.99"});
}

TEST_F(BlockingEngineApplyTest, AnAnswerlessDomainKeepsItsStoredAddressesAndAnUnlistedOneGoes) {
  engine->currentState.resolvedIPsByDomain =
      BlockingState::ListMap{{"a.example", {"192.0.2.99"}}, {"gone.example", {"192.0.2.77"}}};
  h.dns.erase("a.example");
  engine->applyBlocking();
  h.executor.runUntilIdle();
  const BlockingState::ListMap expected = {{"a.example", {"192.0.2.99"}},
                                           {"b.example", {"192.0.2.2", "2001:db8::2"}}};
  EXPECT_EQ(engine->currentState.resolvedIPsByDomain, expected);
  EXPECT_EQ(engine->currentState.resolvedIPs,
            (std::vector<std::string>{"192.0.2.99", "192.0.2.2", "2001:db8::2"}));
  EXPECT_EQ(h.stateOnDisk()->resolvedIPsByDomain, expected);
}

TEST_F(BlockingEngineApplyTest, AnEmptyHardListResolvesAndStoresNothing) {
  engine->currentState.shouldBlock = false;
  engine->currentState.blockedDomains.clear();
  engine->applyBlocking();
  h.executor.runUntilIdle();
  // The list is checked after the generation was taken, on the way to resolving, which is why the
  // line names gen 1.
  EXPECT_TRUE(h.hasLine("applyBlocking: gen 1 lists no hard domain; nothing to resolve or store"));
  EXPECT_TRUE(h.resolvedBatches.empty());
  EXPECT_FALSE(h.stateOnDisk()->resolvedIPsByDomain);
}

// Both refusals come before the generation is raised, so a refused apply does not supersede one
// already under way.
TEST_F(BlockingEngineApplyTest, LatchOrCommittedRemovalRefusesWithoutBumpingTheGeneration) {
  struct Case {
    std::function<void(BlockingEngine &)> set;
    const char *line;
  };
  const Case cases[] = {
      {[](BlockingEngine &e) { e.currentState.accountDeletedAt = 1'767'000'000; },
       "applyBlocking: account confirmed deleted → refusing to apply"},
      {[](BlockingEngine &e) { e.removalInert = true; },
       "applyBlocking: removal committed → refusing to apply"},
  };
  for (const auto &c : cases) {
    // A harness for each case keeps the log lines and batches of one from satisfying or spoiling
    // the checks of the next.
    EngineHarness local;
    local.seedState([](BlockingState &state) { state.blockedDomains = {"a.example"}; });
    auto e = local.build();
    c.set(*e);
    e->applyBlocking();
    local.executor.runUntilIdle();
    EXPECT_TRUE(local.hasLine(c.line)) << c.line;
    EXPECT_EQ(e->blockGeneration, 0) << c.line;
    EXPECT_TRUE(local.resolvedBatches.empty()) << c.line;
  }
}

// removeBlocking saves before it returns, so the disk is read without running the executor. It
// leaves the floor addresses alone.
TEST_F(BlockingEngineApplyTest, RemoveClearsAddressesButKeepsTheFloor) {
  engine->currentState.resolvedIPs = {"192.0.2.1"};
  engine->currentState.resolvedIPsByDomain = BlockingState::ListMap{{"a.example", {"192.0.2.1"}}};
  engine->currentState.resolvedFloorIPs = std::vector<std::string>{"198.51.100.1"};
  engine->removeBlocking();
  EXPECT_EQ(engine->blockGeneration, 1);
  const auto onDisk = h.stateOnDisk();
  ASSERT_TRUE(onDisk);
  EXPECT_TRUE(onDisk->resolvedIPs.empty());
  EXPECT_FALSE(onDisk->resolvedIPsByDomain);
  EXPECT_EQ(onDisk->resolvedFloorIPs, std::vector<std::string>{"198.51.100.1"});
}

// A name left unanswered (its resolver silent, the machine out of ports) is
// asked for again within seconds, alone, and again until it is answered,
// each time with a health line, without waiting for a policy change.
TEST_F(BlockingEngineApplyTest, AnUnansweredNameIsAskedAgainUntilAnsweredWithAHealthLineMeanwhile) {
  // steady.example has no entry in the harness's DNS, which leaves it unanswered until one is
  // added below.
  engine->currentState.blockedDomains = {"a.example", "steady.example"};
  engine->applyBlocking();
  h.executor.runUntilIdle();
  // The total is left open because the first attempt also counts the floor hosts; a retry for one
  // name alone reads "1 of 1" further down.
  EXPECT_TRUE(h.hasLine("ENFORCEMENT-HEALTH: resolution INCOMPLETE (gen 1): 1 of "));
  EXPECT_TRUE(h.hasLine(" names unanswered (steady.example); their addresses known before are "
                        "kept; asking again in 2 s"));
  EXPECT_EQ(engine->currentState.resolvedIPs, std::vector<std::string>{"192.0.2.1"});
  const auto publishedAfterApply = h.published.size();

  // Each retry asks for the unanswered name alone, at 2, 4, 8 and then every
  // 10 s.
  std::vector<double> askedAt;
  double now = 0;
  // Half-second steps are exact in a double, so the times can be compared for equality. The delays
  // are 2, 4 and 8 s, then 16 capped to 10, which add up to tries at 2, 6, 14, 24 and 34.
  for (double step = 0; step < 40; step += 0.5) {
    const auto before = h.resolvedBatches.size();
    h.executor.advance(0.5);
    now += 0.5;
    if (h.resolvedBatches.size() > before) {
      EXPECT_EQ(h.resolvedBatches.back(), std::vector<std::string>{"steady.example"});
      askedAt.push_back(now);
    }
  }
  EXPECT_EQ(askedAt, (std::vector<double>{2, 6, 14, 24, 34}));
  EXPECT_TRUE(h.hasLine("ENFORCEMENT-HEALTH: resolution INCOMPLETE (gen 1): 1 of 1 names "
                        "unanswered (steady.example); their addresses known before are kept; "
                        "asking again in 10 s"));
  EXPECT_EQ(h.published.size(), publishedAfterApply) << "a try that learnt nothing saves nothing";

  h.dns["steady.example"] = {"203.0.113.7"};
  const auto publishedBefore = h.published.size();
  // The clock stands at 40 and the sixth retry is due at 44, so this step reaches it.
  h.executor.advance(10);
  EXPECT_TRUE(
      h.hasLine("ENFORCEMENT-HEALTH: resolution complete again (gen 1, after 6 more tries)"));
  // The retry did not ask for a.example, yet its address stays: the merge runs over the whole hard
  // list, not just the names retried.
  const BlockingState::ListMap expected = {{"a.example", {"192.0.2.1"}},
                                           {"steady.example", {"203.0.113.7"}}};
  EXPECT_EQ(engine->currentState.resolvedIPsByDomain, expected);
  ASSERT_GT(h.published.size(), publishedBefore);
  auto blocked = h.published.back().blockedIPs;
  std::sort(blocked.begin(), blocked.end());
  EXPECT_EQ(blocked, (std::vector<std::string>{"192.0.2.1", "203.0.113.7"}));

  // Answered, it is not asked again.
  const auto batches = h.resolvedBatches.size();
  // Far longer than the 10 s cap, so a retry still pending would show up as a new batch.
  h.executor.advance(60);
  EXPECT_EQ(h.resolvedBatches.size(), batches);
}

// A floor host left unanswered is asked for again too, and its addresses
// are added to the floor without dropping those of the hosts answered.
TEST_F(BlockingEngineApplyTest, AnUnansweredFloorHostIsAskedAgainAndTheFloorKeepsTheRest) {
  h.floorAnswer = {"198.51.100.1"};
  h.floorUnsettled = {"beacon.example"};
  engine->applyBlocking();
  h.executor.runUntilIdle();
  EXPECT_TRUE(h.hasLine("ENFORCEMENT-HEALTH: resolution INCOMPLETE (gen 1): 1 of "));
  h.floorAnswer = {"198.51.100.2"};
  h.floorUnsettled.clear();
  const auto batches = h.resolvedBatches.size();
  h.executor.advance(2);
  // With no domain to retry, the DNS batch is skipped and the floor alone is resolved. The new
  // floor address is what makes this try save.
  EXPECT_EQ(h.resolvedBatches.size(), batches) << "no blocked name was left to ask for";
  EXPECT_EQ(engine->currentState.resolvedFloorIPs,
            (std::vector<std::string>{"198.51.100.1", "198.51.100.2"}));
  EXPECT_TRUE(
      h.hasLine("ENFORCEMENT-HEALTH: resolution complete again (gen 1, after 1 more tries)"));
}

// A newer apply or a remove takes over from the retries: the old
// generation's names are not asked for again or stored after it.
TEST_F(BlockingEngineApplyTest, ANewerApplyOrARemoveEndsTheRetries) {
  struct Case {
    std::string name;
    std::function<void(BlockingEngine &)> takeOver;
    std::size_t batchesAfter;
  };
  const std::vector<Case> cases = {
      {"a newer apply", [](BlockingEngine &e) { e.applyBlocking(); }, 1},
      {"a remove", [](BlockingEngine &e) { e.removeBlocking(); }, 0},
  };
  for (const auto &c : cases) {
    EngineHarness harness;
    harness.seedState([](BlockingState &state) {
      state.shouldBlock = true;
      state.blockedDomains = {"steady.example"};
    });
    auto built = harness.build();
    built->applyBlocking();
    harness.executor.runUntilIdle();
    c.takeOver(*built);
    // Lets the newer apply finish its own resolution before the batches are counted, so that the
    // difference below holds retries alone.
    harness.executor.runUntilIdle();
    const auto batches = harness.resolvedBatches.size();
    harness.executor.advance(3);
    EXPECT_EQ(harness.resolvedBatches.size(), batches + c.batchesAfter) << c.name;
    EXPECT_EQ(harness.countLines("resolution INCOMPLETE (gen 1)"), 1u) << c.name;
    if (c.name == "a remove") {
      EXPECT_TRUE(built->currentState.resolvedIPs.empty()) << c.name;
    }
  }
}

} // namespace
} // namespace qm
