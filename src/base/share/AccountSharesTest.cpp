/*
 * Checks how slots move between accounts once a table is full, and that the total stays within the
 * cap. The table-driven tests fill eight places through take, remembering which account got each
 * slot, then let one newcomer ask and compare the owner of any slot taken back. A longer test lets
 * one account flood the table and checks where the shares settle.
 */
#include "base/share/AccountShares.h"

#include <gtest/gtest.h>
#include <map>
#include <vector>

namespace qm {
namespace {

constexpr AccountShares::Account person = 1000;
constexpr AccountShares::Account other = 1001;
constexpr AccountShares::Account nobody = 65534;

// Accounts holding slots, then one more connection of `newcomer`.
struct Case {
  const char *name;
  std::vector<std::pair<AccountShares::Account, int>> holding;
  AccountShares::Account newcomer;
  bool taken;
  // Whose slot is taken back for it, when any.
  std::optional<AccountShares::Account> reclaimedFrom;
};

TEST(AccountShares, AFullTableTakesASlotBackOnlyFromAnAccountTwoAhead) {
  const Case cases[] = {
      {"room left", {{nobody, 5}}, person, true, std::nullopt},
      {"one account holds all", {{nobody, 8}}, person, true, nobody},
      {"the largest holder itself", {{nobody, 7}, {person, 1}}, nobody, false, std::nullopt},
      {"one apart", {{nobody, 4}, {person, 4}}, person, false, std::nullopt},
      {"two apart", {{nobody, 5}, {person, 3}}, person, true, nobody},
      {"from the largest of two", {{nobody, 3}, {other, 4}, {person, 1}}, person, true, other},
      {"even shares of three", {{nobody, 3}, {other, 3}, {person, 2}}, person, false, std::nullopt},
  };
  for (const auto &c : cases) {
    AccountShares shares(8);
    std::map<AccountShares::Slot, AccountShares::Account> owner;
    for (const auto &[account, count] : c.holding) {
      for (int i = 0; i < count; ++i) {
        const auto taken = shares.take(account);
        // No case holds more than the eight places, so filling never reaches the branch that takes
        // a slot back, and every slot recorded in owner is still held when the newcomer asks.
        ASSERT_TRUE(taken && !taken->reclaimed) << c.name;
        owner[taken->slot] = account;
      }
    }
    const auto before = shares.heldBy(c.newcomer);
    const auto taken = shares.take(c.newcomer);
    EXPECT_EQ(taken.has_value(), c.taken) << c.name;
    EXPECT_LE(shares.held(), 8) << c.name;
    if (!taken) {
      EXPECT_EQ(shares.heldBy(c.newcomer), before) << c.name;
      continue;
    }
    EXPECT_EQ(shares.heldBy(c.newcomer), before + 1) << c.name;
    ASSERT_EQ(taken->reclaimed.has_value(), c.reclaimedFrom.has_value()) << c.name;
    if (taken->reclaimed) {
      EXPECT_EQ(owner[*taken->reclaimed], *c.reclaimedFrom) << c.name;
      // The oldest of that account's, and its connection learns it is gone.
      for (const auto &[slot, account] : owner) {
        // The map is ordered by slot number, so the first entry of this account is its oldest
        // slot, and the loop stops after comparing that one.
        if (account == *c.reclaimedFrom) {
          EXPECT_EQ(slot, *taken->reclaimed) << c.name;
          break;
        }
      }
      EXPECT_FALSE(shares.release(*taken->reclaimed)) << c.name;
    }
  }
}

TEST(AccountShares, AFloodOfOneAccountLeavesTheOtherItsShare) {
  AccountShares shares(96);
  std::vector<AccountShares::Slot> persons;
  // Nobody keeps reconnecting while the person opens connections one by one.
  for (int round = 0; round < 200; ++round) {
    // Up to round 75 there is room for all: 76 slots for nobody and 19 for the person. Round 76
    // fills the table at 77 and 19, and the person's take then moves one across, giving 76 and 20.
    // From there nobody is refused each time, while the person gains one every fourth round.
    shares.take(nobody);
    if (round % 4 == 0) {
      if (const auto taken = shares.take(person)) {
        persons.push_back(taken->slot);
      }
    }
  }
  EXPECT_EQ(shares.held(), 96);
  // The last gain is in round 188, when 49 against 47 is still two apart. In rounds 192 and 196
  // the shares are 48 and 48, so the person is refused too.
  EXPECT_EQ(shares.heldBy(person), 48);
  EXPECT_EQ(shares.heldBy(nobody), 48);
  // A slot released frees room for anyone, and is released once.
  EXPECT_TRUE(shares.release(persons.front()));
  EXPECT_FALSE(shares.release(persons.front()));
  EXPECT_EQ(shares.held(), 95);
  // This fills the freed place and leaves nobody at 49 against 47. The next take is refused
  // because nobody is itself the largest holder.
  EXPECT_TRUE(shares.take(nobody));
  EXPECT_FALSE(shares.take(nobody));
}

TEST(AccountShares, ReplacingOwnOldestGivesUpTheAccountsOwnSlotWhereTakeRefuses) {
  const Case cases[] = {
      {"room left", {{nobody, 5}}, nobody, true, std::nullopt},
      {"two apart takes from the other", {{nobody, 5}, {person, 3}}, person, true, nobody},
      {"the largest holder itself", {{nobody, 7}, {person, 1}}, nobody, true, nobody},
      {"one apart", {{nobody, 4}, {person, 4}}, person, true, person},
      {"holds nothing and every account one",
       {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}, {8, 1}},
       person,
       false,
       std::nullopt},
  };
  // With 7 against 1, nobody cannot take from the person and gives up its own oldest. In the last
  // case the largest holding is 1, below 0 + 2, and the person has no slot of its own to give up,
  // so the result is none.
  for (const auto &c : cases) {
    AccountShares shares(8);
    std::map<AccountShares::Slot, AccountShares::Account> owner;
    for (const auto &[account, count] : c.holding) {
      for (int i = 0; i < count; ++i) {
        // The result is read without a check because the holdings add up to at most eight, and
        // take grants a slot while there is room.
        owner[shares.take(account)->slot] = account;
      }
    }
    const auto taken = shares.takeReplacingOwnOldest(c.newcomer);
    ASSERT_EQ(taken.has_value(), c.taken) << c.name;
    EXPECT_LE(shares.held(), 8) << c.name;
    if (!taken) {
      continue;
    }
    ASSERT_EQ(taken->reclaimed.has_value(), c.reclaimedFrom.has_value()) << c.name;
    if (taken->reclaimed) {
      EXPECT_EQ(owner[*taken->reclaimed], *c.reclaimedFrom) << c.name;
      EXPECT_FALSE(shares.release(*taken->reclaimed)) << c.name;
    }
  }
}

} // namespace
} // namespace qm
