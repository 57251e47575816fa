#include "content-filter/queueing/AccountLanes.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using Placement = AccountLanes::Placement;

// Each step: the accounts the system now has, and the changes that follow;
// every change is applied before the next step.
TEST(AccountLanes, EachPersonHasALaneOfItsOwnWhileThereAreEnoughAndSharesEvenlyPast) {
  struct Step {
    const char *name;
    std::vector<AccountLanes::Account> accounts;
    std::vector<Placement> leave;
    std::vector<Placement> take;
  };
  const Step steps[] = {
      {"the system's accounts and nobody have none", {0, 105, 999, 65534}, {}, {}},
      {"two persons, a lane each", {0, 1000, 1001}, {}, {{1000, 0}, {1001, 1}}},
      {"the same again: nothing changes", {1001, 1000}, {}, {}},
      {"one more takes the free lane", {1000, 1001, 1002}, {}, {{1002, 2}}},
      {"past the lanes, the fewest held first",
       {1000, 1001, 1002, 1003, 1004},
       {},
       {{1003, 0}, {1004, 1}}},
      {"a gone account leaves its lane; the others keep theirs",
       {1000, 1002, 1003, 1004},
       {{1001, 1}},
       {}},
      {"a newcomer takes the lane held least", {1000, 1002, 1003, 1004, 1005}, {}, {{1005, 1}}},
      {"all gone", {}, {{1000, 0}, {1002, 2}, {1003, 0}, {1004, 1}, {1005, 1}}, {}},
  };
  AccountLanes lanes(3);
  for (const Step &step : steps) {
    const auto changes = lanes.toward(step.accounts);
    EXPECT_EQ(changes.leave, step.leave) << step.name;
    EXPECT_EQ(changes.take, step.take) << step.name;
    for (const Placement &gone : changes.leave) {
      lanes.left(gone.account);
    }
    for (const Placement &placed : changes.take) {
      lanes.took(placed);
    }
  }
  EXPECT_TRUE(lanes.placed().empty());
}

// A directory of thousands of persons places the first of them only, and a
// place freed goes to the next.
TEST(AccountLanes, AtMostABoundOfAccountsArePlaced) {
  AccountLanes lanes(15);
  std::vector<AccountLanes::Account> many;
  for (AccountLanes::Account uid = 1000; uid < 6000; ++uid) {
    many.push_back(uid);
  }
  auto changes = lanes.toward(many);
  ASSERT_EQ(changes.take.size(), AccountLanes::maxPlaced);
  EXPECT_EQ(changes.take.back().account, 1000 + AccountLanes::maxPlaced - 1);
  for (const auto &placed : changes.take) {
    lanes.took(placed);
  }
  many.erase(many.begin());
  changes = lanes.toward(many);
  EXPECT_EQ(changes.leave, (std::vector<Placement>{{1000, 0}}));
  EXPECT_EQ(changes.take, (std::vector<Placement>{{1000 + AccountLanes::maxPlaced, 0}}));
}

// A change the caller could not apply is asked for again next time.
TEST(AccountLanes, AChangeNotAppliedIsAskedForAgain) {
  AccountLanes lanes(2);
  const auto first = lanes.toward({1000});
  EXPECT_EQ(first.take, (std::vector<Placement>{{1000, 0}}));
  EXPECT_EQ(lanes.toward({1000}).take, first.take);
  EXPECT_TRUE(AccountLanes(0).toward({1000}).take.empty()) << "no lanes: all on the system's";
}

} // namespace
} // namespace qm
