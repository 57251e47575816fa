/*
 * Checks both decision functions against tables of inputs and expected answers. Each case runs
 * with "fp" as the current owner, so a record owned by "other" stands for a foreign one. The
 * functions keep no state, so the cases are independent and their order does not matter.
 */
#include "daemon/removal/RemovalOwnership.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using namespace RemovalOwnership;

RemovalPendingState local(std::int64_t id, std::optional<std::string> owner) {
  return RemovalPendingState{id, "in_app", 100.0, std::move(owner)};
}

TEST(RemovalOwnershipTest, FeedDecisions) {
  const Listed r40{40, 500.0, "in_app"};
  const Listed r41{41, 600.0, "app_missing"};
  // Shares id 40 with r40 but differs in expiry and origin, so comparing whole rows shows which of
  // the two was chosen.
  const Listed r40b{40, 700.0, std::nullopt};
  struct Case {
    const char *name;
    std::optional<RemovalPendingState> local;
    std::vector<Listed> listed;
    std::set<std::int64_t> applied;
    std::set<std::int64_t> excluded;
    FeedDecision want;
  };
  // Some cases meet several conditions at once to pin the order of the checks: the handed-over
  // record is also listed and applied, and the record kept as applied has a foreign owner.
  const std::vector<Case> cases = {
      {"no record, nothing listed", std::nullopt, {}, {}, {}, Keep::nothing},
      {"no record: smallest id adopted", std::nullopt, {r41, r40}, {}, {}, Adopt{r40}},
      {"no record: first of equal ids", std::nullopt, {r41, r40, r40b}, {}, {}, Adopt{r40}},
      {"no record: excluded never adopted", std::nullopt, {r40}, {}, {40}, Keep::nothing},
      {"no record: excluded skipped", std::nullopt, {r40, r41}, {}, {40}, Adopt{r41}},
      {"excluded record handed over", local(40, "fp"), {r40}, {40}, {40}, Clear::handedOver},
      {"listed record bound", local(40, "other"), {r41, r40, r40b}, {}, {}, Bind{r40}},
      {"applied record kept", local(40, "other"), {r41}, {40}, {}, Keep::keepApplied},
      {"foreign record cleared", local(40, "other"), {r41}, {}, {}, Clear::foreign},
      {"own record cancelled", local(40, "fp"), {}, {}, {}, Clear::cancelled},
      {"ownerless record cancelled", local(40, std::nullopt), {}, {}, {}, Clear::cancelled},
  };
  for (const auto &c : cases) {
    // The variants are equal only when both the kind of decision and its contents match.
    EXPECT_EQ(afterPendingRead(c.local, c.listed, c.applied, c.excluded, "fp"), c.want) << c.name;
  }
}

TEST(RemovalOwnershipTest, QueueGate) {
  struct Case {
    std::optional<RemovalPendingState> pending;
    std::optional<std::string> awaitingOwner;
    QueueGate want;
  };
  // A pending record holds the gate whoever owns it, while an awaiting owner holds it only when it
  // equals "fp".
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, QueueGate::send},
      {local(7, "other"), std::nullopt, QueueGate::alreadyHeld},
      {local(7, std::nullopt), std::nullopt, QueueGate::alreadyHeld},
      {std::nullopt, "fp", QueueGate::alreadyHeld},
      {std::nullopt, "other", QueueGate::send},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(queueGate(c.pending, c.awaitingOwner, "fp"), c.want);
  }
}

} // namespace
} // namespace qm
