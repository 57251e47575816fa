/*
 * Checks that a value travels with its slot: it is found while the slot is held, and handed back
 * once when the slot is taken back or released. Each value is a number giving the order it was
 * taken in, so a test can tell which slot gave way. The values are move-only, so these tests also
 * need the table to move them through without copying.
 */
#include "base/share/AccountedSlots.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace qm {
namespace {

using Account = AccountedSlots<int>::Account;
constexpr Account person = 1000;
constexpr Account other = 1001;
constexpr Account nobody = 65534;

// Move-only, as a descriptor's owner is: numbered in the order taken.
using Held = std::unique_ptr<int>;

struct Filled {
  // Six places let three accounts hold different shares, and allow an even split of three each.
  AccountedSlots<Held> slots{6};
  std::vector<AccountedSlots<Held>::Slot> taken;
};

// Each account's slots taken in turn, numbered 0, 1, 2... in that order.
void fill(Filled &table, const std::vector<Account> &accounts) {
  // The table is filled through a reference because ASSERT_TRUE returns from the function on
  // failure, which needs a void return type.
  for (const Account account : accounts) {
    const int number = static_cast<int>(table.taken.size());
    const auto taken = table.slots.take(account, std::make_unique<int>(number));
    ASSERT_TRUE(taken && !taken->reclaimed);
    table.taken.push_back(taken->slot);
  }
}

TEST(AccountedSlots, ASlotTakenBackHandsBackWhatItHeld) {
  struct Case {
    const char *name;
    std::vector<Account> holding;
    Account newcomer;
    bool replacingOwnOldest;
    bool taken;
    // The number of the value handed back, when a slot was taken back.
    std::optional<int> reclaimed;
  };
  const Case cases[] = {
      {"room left", {nobody, nobody}, person, false, true, std::nullopt},
      {"the oldest of the largest holder",
       {person, nobody, other, nobody, nobody, other},
       person,
       false,
       true,
       1},
      {"refused one apart",
       {nobody, person, nobody, person, nobody, person},
       person,
       false,
       false,
       std::nullopt},
      {"its own oldest when replacing",
       {nobody, person, nobody, person, nobody, person},
       person,
       true,
       true,
       1},
      {"the largest holder's oldest before its own",
       {other, person, person, person, person, other},
       other,
       true,
       true,
       1},
  };
  // In the second case nobody holds numbers 1, 3 and 4 against the person's one, so 3 reaches 1 +
  // 2 and number 1 goes. In the last, other holds 2 against the person's 4, just two apart, so the
  // person's number 1 goes and other keeps its own number 0.
  for (const auto &c : cases) {
    Filled table;
    fill(table, c.holding);
    const auto taken =
        c.replacingOwnOldest
            ? table.slots.takeReplacingOwnOldest(c.newcomer, std::make_unique<int>(99))
            : table.slots.take(c.newcomer, std::make_unique<int>(99));
    ASSERT_EQ(taken.has_value(), c.taken) << c.name;
    EXPECT_LE(table.slots.held(), 6) << c.name;
    if (!taken) {
      continue;
    }
    ASSERT_EQ(taken->reclaimed.has_value(), c.reclaimed.has_value()) << c.name;
    if (c.reclaimed) {
      EXPECT_EQ(**taken->reclaimed, *c.reclaimed) << c.name;
      // Out of the table: its slot holds nothing, and is released no more.
      const auto gone = table.taken[static_cast<std::size_t>(*c.reclaimed)];
      EXPECT_EQ(table.slots.find(gone), nullptr) << c.name;
      EXPECT_FALSE(table.slots.release(gone)) << c.name;
    }
    ASSERT_NE(table.slots.find(taken->slot), nullptr) << c.name;
    // The pointer handed out by take must be the stored value itself, not a copy or the moved-from
    // argument.
    EXPECT_EQ(table.slots.find(taken->slot), taken->value) << c.name;
    EXPECT_EQ(**table.slots.find(taken->slot), 99) << c.name;
  }
}

TEST(AccountedSlots, ReleasedSlotsHandBackTheirValuesOnceAndWalkOldestFirst) {
  Filled table;
  fill(table, {person, nobody, person, other});
  const auto second = table.slots.release(table.taken[1]);
  ASSERT_TRUE(second);
  EXPECT_EQ(**second, 1);
  EXPECT_FALSE(table.slots.release(table.taken[1]));
  EXPECT_EQ(table.slots.heldBy(nobody), 0);

  // Number 0 was the person's first, so number 2 becomes the oldest and the person's count falls
  // from two to one: releaseIf has to update the shares as well as the values.
  table.slots.releaseIf([](auto, const Held &value) { return *value == 0; });
  EXPECT_EQ(table.slots.oldest(), table.taken[2]);
  std::vector<int> walked;
  for (const auto &[slot, value] : table.slots) {
    walked.push_back(*value);
  }
  EXPECT_EQ(walked, (std::vector<int>{2, 3}));
  EXPECT_EQ(table.slots.held(), 2);
  EXPECT_EQ(table.slots.heldBy(person), 1);
}

} // namespace
} // namespace qm
