/*
 * Runs a BlockingEngine from the test harness on clocks and an executor that move only when told
 * to, and checks what it decides to block. Each test seeds a state, builds an engine, then calls
 * processTick() or thresholdTimerFired() directly or schedules a timer and advances the executor.
 * Results are read from the engine's public fields, the captured log lines, the state on disk and
 * the tokens the backend received. Tests that loop over a case table build a new harness per case,
 * so no latch or log line carries over.
 */
#include "daemon/core/BlockingEngine.h"
#include "daemon/core/BlockingEngineTestHarness.h"

#include <functional>
#include <gtest/gtest.h>

namespace qm {
namespace {

using testing::EngineHarness;

// The middle part of the line processTick() logs; the sign before it and the text after it are
// left out.
constexpr const char *tamperLine = "CLOCK TAMPER (#1234): wall clock rolled backward vs monotonic";

class BlockingEngineTickTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Unblocked with energy above 0, the zero-energy backstop in processTick() stays quiet, so a
    // block seen later comes from the test's own step.
    h.seedState([](BlockingState &state) {
      state.shouldBlock = false;
      state.energy = 10;
    });
    engine = h.build();
  }

  // One tick after the wall clock moved by `wallStep` during a 2 s interval.
  void tickAfter(double wallStep) {
    // advance() moves the wall clock along with the monotonic one, so its 2 s are taken back
    // before wallStep is added. With wallStep -200 the engine sees 2 - (-200) = 202 s of backward
    // jump.
    h.clocks->advance(2);
    h.clocks->setWallSeconds(h.clocks->wallSeconds() - 2 + wallStep);
    engine->processTick();
  }

  // Declared before the engine, so it is destroyed after it: members go in reverse order.
  EngineHarness h;
  std::shared_ptr<BlockingEngine> engine;
};

TEST_F(BlockingEngineTickTest, OnlyABackwardStepOfMoreThan120SecondsLatches) {
  // The engine computes the jump as 2 - wallStep: 121 latches, exactly 120 does not because the
  // comparison is strict, a forward step gives -7200, and normal running gives 0.
  const std::pair<double, bool> cases[] = {
      {2 - 121, true}, {2 - 120, false}, {2 + 7200, false}, {2, false}};
  for (const auto &[wallStep, latches] : cases) {
    EngineHarness local;
    local.seedState([](BlockingState &state) {
      state.shouldBlock = false;
      state.energy = 10;
    });
    auto e = local.build();
    e->processTick(); // the first tick only records the baseline
    EXPECT_FALSE(e->clockTamperLatched);
    local.clocks->advance(2);
    local.clocks->setWallSeconds(local.clocks->wallSeconds() - 2 + wallStep);
    e->processTick();
    EXPECT_EQ(e->clockTamperLatched, latches) << wallStep;
    // Energy is 10, so only the tamper branch can engage, and the block must follow the latch
    // exactly.
    EXPECT_EQ(e->currentState.shouldBlock, latches) << wallStep;
  }
}

TEST_F(BlockingEngineTickTest, TamperEngagesOnceAndWarnsOnlyOnLatching) {
  // Records the clock baseline; without it the next tick would have nothing to compare with and
  // could not latch.
  engine->processTick();
  tickAfter(-200);
  EXPECT_TRUE(engine->currentState.shouldBlock);
  EXPECT_EQ(h.countLines(tamperLine), 1u);
  // Stops the test here if no state was saved, since the next line dereferences it.
  ASSERT_TRUE(h.stateOnDisk());
  EXPECT_TRUE(h.stateOnDisk()->shouldBlock);

  // Lifted meanwhile (as a frame would), tampered again: engages, says nothing.
  engine->currentState.shouldBlock = false;
  // Measured from the readings of the previous tick, so this is a new 202 s jump. The latch is
  // already set, which skips the log line but not the engage.
  tickAfter(-200);
  EXPECT_TRUE(engine->currentState.shouldBlock);
  EXPECT_EQ(h.countLines(tamperLine), 1u);
}

TEST_F(BlockingEngineTickTest, ZeroEnergyEngagesOnlyWithCoinsAndWebBlocking) {
  struct Case {
    bool coins;
    bool web;
    bool engages;
  };
  for (const Case c :
       {Case{true, true, true}, Case{false, true, false}, Case{true, false, false}}) {
    EngineHarness local;
    local.seedState([&](BlockingState &state) {
      state.shouldBlock = false;
      state.energy = 0;
      state.coinsEnabled = c.coins;
      state.webBlockingEnabled = c.web;
    });
    auto e = local.build();
    // One tick is enough: it only records the clock baseline, so the backstop is the sole way to
    // engage here.
    e->processTick();
    EXPECT_EQ(e->currentState.shouldBlock, c.engages) << c.coins << c.web;
    EXPECT_EQ(local.hasLine("processTick lpZero backstop: anchored energy ≤0 → engaging block: "
                            "the balance ran out, no site or app listed to block"),
              c.engages);
  }
}

// Each case gives the tick two reasons to engage, zero energy on both ticks and a clock jump on
// the second, and expects neither to act.
TEST_F(BlockingEngineTickTest, OutageReleaseLatchOrCommittedRemovalKeepTheTickFromEngaging) {
  struct Case {
    const char *what;
    std::function<void(BlockingEngine &)> set;
    bool tamperLatches; // the inert tick does not even look at the clocks
  };
  const Case cases[] = {
      {"outage release", testing::holdEngagedRelease, true},
      {"deletion latch", [](BlockingEngine &e) { e.currentState.accountDeletedAt = 1'767'000'000; },
       true},
      {"committed removal", [](BlockingEngine &e) { e.removalInert = true; }, false},
  };
  for (const auto &c : cases) {
    EngineHarness local;
    local.seedState([](BlockingState &state) {
      state.shouldBlock = false;
      state.energy = 0; // the backstop would engage
    });
    auto e = local.build();
    c.set(*e);
    e->processTick();
    local.clocks->advance(2);
    // The wall clock ends 300 s behind its baseline reading plus 2 s, so the jump is 300 and
    // latches unless removalInert made the tick return first.
    local.clocks->setWallSeconds(local.clocks->wallSeconds() - 300);
    e->processTick();
    EXPECT_EQ(e->clockTamperLatched, c.tamperLatches) << c.what;
    EXPECT_FALSE(e->currentState.shouldBlock) << c.what;
    EXPECT_EQ(e->stateUpdateGeneration, 0) << c.what;
    EXPECT_FALSE(local.hasLine("processTick lpZero backstop")) << c.what;
    EXPECT_FALSE(local.hasLine("action=expire")) << c.what;
  }
}

TEST_F(BlockingEngineTickTest, ThresholdFiringNeverLiftsBlockingAndReArms) {
  struct Case {
    const char *what;
    bool coins;
    bool shouldBlock;
    double rate; // from energy 0 at the anchor
    bool tamperLatched;
    const char *line;
  };
  const Case cases[] = {
      {"coins disabled", false, false, -1, false,
       "Threshold (lpZero): coins disabled → LP lane inert, not touching shouldBlock"},
      {"rising balance while latched", true, true, +1, true,
       "Threshold (lpZero): clock-tamper latched → suppressing lift, holding block"},
  };
  for (const auto &c : cases) {
    EngineHarness local;
    local.seedState([&](BlockingState &state) {
      state.shouldBlock = c.shouldBlock;
      state.coinsEnabled = c.coins;
    });
    auto e = local.build();
    EnergyFormula formula;
    // The formula started 10 s ago, so the balance is -10 at rate -1 and +10 at rate +1. The first
    // would engage if coins were on, the second would lift the block without the latch.
    formula.baseTime = local.clocks->wallSeconds() - 10;
    formula.rate = c.rate;
    e->currentFormula = formula;
    e->energyAnchor =
        EnergyClockAnchor{local.clocks->wallSeconds(), local.clocks->continuousSeconds()};
    e->clockTamperLatched = c.tamperLatched;
    e->thresholdTimerFired(formula);
    EXPECT_TRUE(local.hasLine(c.line)) << c.what;
    EXPECT_EQ(e->currentState.shouldBlock, c.shouldBlock) << c.what;
    EXPECT_EQ(e->stateUpdateGeneration, 0) << c.what;
    EXPECT_FALSE(local.hasLine("Threshold crossed")) << c.what;
    // Re-armed with the same formula: neither case has a crossing ahead.
    EXPECT_TRUE(local.hasLine("Threshold: no crossing expected (rate=")) << c.what;
    // A balance of -10 still falling or +10 still rising never reaches zero again, so no timer may
    // be left pending.
    EXPECT_FALSE(e->thresholdTimer) << c.what;
  }
}

TEST_F(BlockingEngineTickTest, ThresholdTimerWaitsAtLeastHalfASecondThenEngages) {
  engine->currentState.blockedDomains = {"blocked.example"};
  engine->currentState.autoTrackDomains = {"video.example"};
  EnergyFormula formula;
  formula.baseTime = h.clocks->wallSeconds();
  // Zero is reached after 0.001 / 0.01 = 0.1 s, well under the minimum wait, and the log shows
  // that as 0s.
  formula.base = 0.001;
  formula.rate = -0.01; // zero 0.1 s from now
  engine->currentFormula = formula;
  engine->energyAnchor = EnergyClockAnchor{h.clocks->wallSeconds(), h.clocks->continuousSeconds()};
  engine->scheduleThresholdTimer(formula);
  EXPECT_TRUE(h.hasLine("Threshold: will block (lpZero) in 0s"));

  // Already past the computed zero at 0.1 s, yet nothing may fire before 0.5 s in total.
  h.executor.advance(0.49);
  EXPECT_FALSE(engine->currentState.shouldBlock);
  h.executor.advance(0.01);
  EXPECT_TRUE(engine->currentState.shouldBlock);
  // The balance as the window shows it, and what the block now closes: the
  // metered site beside the site blocked all along.
  EXPECT_TRUE(h.hasLine("Threshold crossed (lpZero): energy=0.00 → engaging shouldBlock=true: the "
                        "balance ran out, blocked: 1 site (blocked.example); metered: 1 site "
                        "closed while blocking is on"))
      << [&] {
           // Evaluated only when the expectation fails, to print the captured log lines beside the
           // missing one.
           std::string all;
           for (const auto &line : h.lines) {
             all += line + "\n";
           }
           return all;
         }();
  EXPECT_TRUE(h.stateOnDisk()->shouldBlock);
}

TEST_F(BlockingEngineTickTest, CalendarTimerSyncsAtTheNextUpcomingTransition) {
  auto frame = testing::makeFrame(false, {});
  frame.nextCalendarBlockAt = "2025-12-31T23:00:00.250Z"; // past
  frame.calendarBlockEndsAt = "2026-01-01T00:01:30Z";     // 90 s ahead
  h.backend->standing = testing::makeFrame(false, {});
  engine->scheduleCalendarBlockTimer(frame);
  EXPECT_TRUE(h.hasLine("Calendar timer: refresh in 90s"));
  // 89.9 s is just short of the block's end; the 0.1 s that follows completes the 90 s and must
  // cause exactly one request.
  h.executor.advance(89.9);
  EXPECT_TRUE(h.backend->tokens.empty());
  h.executor.advance(0.1);
  EXPECT_EQ(h.backend->tokens.size(), 1u);
}

} // namespace
} // namespace qm
