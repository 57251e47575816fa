/*
 * Checks the energy formula from frame to forecast, and the clock anchor that supplies a steady
 * time for reading it. The frame tests go through EnergyFormula::from(), while the energy and
 * crossing tests build formulas directly as aggregates, so their initialisers depend on the order
 * in which the struct declares its fields. Instants are written as offsets from T, which lets the
 * expected values be worked out by hand.
 */
#include "daemon/core/EnergyFormula.h"

#include "daemon/backend/BlockingStateData.h"
#include "daemon/core/EnergyClockAnchor.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qm {
namespace {

// 2025-03-01T09:30:00Z.
constexpr double T = 1740821400;

// The energy of 7 becomes the formula's base unless a test also sets energyBase.
BlockingStateData frameWith(std::optional<std::string> baseTime) {
  BlockingStateData frame;
  frame.energy = 7;
  frame.energyBaseTime = std::move(baseTime);
  return frame;
}

// 10:30 at offset +01:00 is the same instant as 09:30Z, so both give T. A blank in place of the
// "T" separator makes the date unreadable, and with it the whole formula.
TEST(EnergyFormulaTest, FromFrameReadsDatesWithAndWithoutFraction) {
  struct Case {
    std::optional<std::string> baseTime;
    std::optional<double> expected;
  };
  const Case cases[] = {
      {"2025-03-01T09:30:00.250Z", T + 0.25},
      {"2025-03-01T09:30:00Z", T},
      {"2025-03-01T10:30:00+01:00", T},
      {"2025-03-01 09:30:00", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto &c : cases) {
    const auto formula = EnergyFormula::from(frameWith(c.baseTime));
    SCOPED_TRACE(c.baseTime.value_or("(absent)"));
    // Stops the test on a mismatch, so that the dereference of the expected value below is reached
    // only when there is one.
    ASSERT_EQ(formula.has_value(), c.expected.has_value());
    if (formula) {
      EXPECT_DOUBLE_EQ(formula->baseTime, *c.expected);
    }
  }
}

TEST(EnergyFormulaTest, FromFrameFillsTheFormulaByItsRules) {
  auto frame = frameWith("2025-03-01T09:30:00Z");
  auto formula = EnergyFormula::from(frame);
  ASSERT_TRUE(formula);
  // Without energy_base the frame's energy is the base; rates default to 0.
  EXPECT_EQ(*formula, (EnergyFormula{7, 0, T, std::nullopt, 0, std::nullopt, 0}));

  // From here an explicit base of 12 takes the place of the frame's energy of 7, and the deadline
  // of 09:31:40.5 lies 100.5 s after T.
  frame.energyBase = 12;
  frame.energyRate = -0.5;
  frame.penaltyStartsAt = "not a date";
  frame.penaltyRateValue = 0.1;
  frame.energyTaskTimerDeadlineAt = "2025-03-01T09:31:40.5Z";
  frame.energyTaskTimerRatePerSec = 0.2;
  formula = EnergyFormula::from(frame);
  ASSERT_TRUE(formula);
  // An unreadable drain start drops that drain, not the formula.
  EXPECT_EQ(*formula, (EnergyFormula{12, -0.5, T, std::nullopt, 0.1, T + 100.5, 0.2}));
}

// In the running task drain row, 10 + 110 * 0.25 is 37.5, and 10 s of drain at 0.5 leave 32.5. The
// rows with a drain start before T show the difference between the two drains: a task deadline at
// T - 50 costs nothing until T, whereas a penalty from T - 10 has taken 10 by then.
TEST(EnergyFormulaTest, EnergyAtFollowsTheDrains) {
  struct Case {
    const char *name;
    EnergyFormula formula;
    double at;
    double expected;
  };
  const Case cases[] = {
      {"steady fall", {10, -0.25, T, {}, 0, {}, 0}, T + 8, 8},
      {"before the base time", {10, -0.25, T, {}, 0, {}, 0}, T - 8, 12},
      {"task drain after its deadline", {10, 0.25, T, {}, 0, T + 100, 0.5}, T + 100, 35},
      {"task drain running", {10, 0.25, T, {}, 0, T + 100, 0.5}, T + 110, 32.5},
      {"negative task rate adds nothing", {10, 0, T, {}, 0, T, -1}, T + 10, 10},
      {"task deadline before base drains from base", {10, 0, T, {}, 0, T - 50, 1}, T + 10, 0},
      {"penalty after its start", {10, 0, T, T + 10, 1, {}, 0}, T + 15, 5},
      {"penalty not yet", {10, 0, T, T + 10, 1, {}, 0}, T + 10, 10},
      {"negative penalty adds", {10, 0, T, T, -1, {}, 0}, T + 5, 15},
      {"penalty start not clamped to base", {10, 0, T, T - 10, 1, {}, 0}, T, 0},
  };
  for (const auto &c : cases) {
    EXPECT_DOUBLE_EQ(c.formula.energy(c.at), c.expected) << c.name;
  }
}

TEST(EnergyFormulaTest, CrossingOfZero) {
  using Event = EnergyFormula::ThresholdEvent;
  constexpr auto lp = EnergyFormula::Boundary::lpZero;
  struct Case {
    const char *name;
    EnergyFormula formula;
    double now;
    std::optional<Event> expected;
  };
  const Case cases[] = {
      {"falling", {10, -0.25, T, {}, 0, {}, 0}, T, Event{T + 40, true, lp}},
      {"exactly at zero and falling", {10, -0.25, T, {}, 0, {}, 0}, T + 40, std::nullopt},
      {"rising", {-25, 0.25, T, {}, 0, {}, 0}, T, Event{T + 100, false, lp}},
      {"rise stops at the penalty start", {-25, 0.25, T, T + 100, 0.25, {}, 0}, T, std::nullopt},
      {"rise continues past the breakpoint",
       {-25, 0.25, T, T + 100, 0.1, {}, 0},
       T,
       Event{T + 100, false, lp}},
      {"task drain turns the rise",
       {10, 0.25, T, {}, 0, T + 100, 0.5},
       T,
       Event{T + 240, true, lp}},
      {"exactly at zero and rising", {0, 0.25, T, {}, 0, {}, 0}, T, Event{T, false, lp}},
      {"flat", {10, 0, T, {}, 0, {}, 0}, T, std::nullopt},
      {"breakpoints at or before now are ignored",
       {100, -1, T, T, 1, T - 5, 0},
       T + 10,
       Event{T + 50, true, lp}},
      // Taken as a piece start, the past deadline would put the crossing
      // before now.
      {"task deadline before the base time and now",
       {10, 0, T, {}, 0, T - 50, 1},
       T + 2,
       Event{T + 10, true, lp}},
      {"equal breakpoints count once",
       {10, 0, T, T + 10, 1, T + 10, 1},
       T,
       Event{T + 15, true, lp}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto event = c.formula.crossing(0, lp, c.now);
    ASSERT_EQ(event.has_value(), c.expected.has_value());
    if (event) {
      // Compared within a few rounding steps, because the date comes out of a division.
      EXPECT_DOUBLE_EQ(event->date, c.expected->date);
      EXPECT_EQ(event->willBlock, c.expected->willBlock);
    }
  }
}

TEST(EnergyClockAnchorTest, AnchorsToTheLaterOfWallAndBaseTime) {
  // The wall clock is 30 s behind the base time here, so the base time wins and the anchor is T at
  // a monotonic reading of 100.
  const auto anchor = EnergyClockAnchor::capture(T - 30, T, 100);
  EXPECT_EQ(anchor, (EnergyClockAnchor{T, 100}));
  EXPECT_DOUBLE_EQ(anchor.serverTimeAt(110), T + 10);
  // A monotonic reading behind the anchor never moves time back.
  EXPECT_DOUBLE_EQ(anchor.serverTimeAt(90), T);
}

} // namespace
} // namespace qm
