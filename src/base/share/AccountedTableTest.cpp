/*
 * Checks the table by key: which key gives way when six places are full, that the key and its
 * value come back together, and that neither can be found afterwards. Keys carry a letter for the
 * account and a number for the order taken, so the expected key shows whose entry left and how old
 * it was. The later tests cover a flood by one account, a key taken twice, and the ways a key
 * leaves.
 */
#include "base/share/AccountedTable.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qm {
namespace {

using Table = AccountedTable<std::string, int>;
constexpr Table::Account person = 1000;
constexpr Table::Account other = 1001;
constexpr Table::Account nobody = 65534;

// Keys taken in order, each the account's own: "p0", "n1", "o2"... the
// number also the value.
Table filled(const std::vector<Table::Account> &accounts) {
  Table table(6);
  int number = 0;
  for (const Table::Account account : accounts) {
    const char letter = account == person ? 'p' : account == other ? 'o' : 'n';
    const auto taken = table.take(account, letter + std::to_string(number), number);
    // EXPECT_TRUE rather than ASSERT_TRUE, since this function returns a value and a fatal
    // assertion can only return void.
    EXPECT_TRUE(taken && !taken->reclaimed);
    ++number;
  }
  // The index holds pointers to values inside the slots. They survive this return, as the table is
  // either built in place or moved, and a moved std::map keeps its nodes where they are.
  return table;
}

TEST(AccountedTable, AKeyTakenBackIsHandedBackWithItsValue) {
  struct Case {
    const char *name;
    std::vector<Table::Account> holding;
    Table::Account newcomer;
    bool replacingOwnOldest;
    bool taken;
    std::optional<std::pair<std::string, int>> reclaimed;
  };
  const Case cases[] = {
      {"room left", {nobody, nobody, nobody}, person, false, true, std::nullopt},
      {"the largest holder's oldest",
       {nobody, person, nobody, nobody, other, nobody},
       person,
       false,
       true,
       std::pair{"n0", 0}},
      {"of two holders, the larger",
       {other, nobody, other, other, other, nobody},
       person,
       false,
       true,
       std::pair{"o0", 0}},
      {"refused one apart",
       {person, nobody, person, nobody, person, nobody},
       nobody,
       false,
       false,
       std::nullopt},
      {"its own oldest when replacing",
       {person, nobody, person, nobody, person, nobody},
       nobody,
       true,
       true,
       std::pair{"n1", 1}},
      {"holding nothing, from the first of the largest",
       {person, person, person, nobody, nobody, nobody},
       other,
       true,
       true,
       std::pair{"p0", 0}},
  };
  // In the last case person and nobody both hold three and other holds none. The tie goes to the
  // lower account number, 1000, so "p0" leaves although nobody holds as many. No key of other's
  // own is needed, because take already succeeds.
  for (const auto &c : cases) {
    Table table = filled(c.holding);
    const auto taken = c.replacingOwnOldest ? table.takeReplacingOwnOldest(c.newcomer, "new", 99)
                                            : table.take(c.newcomer, "new", 99);
    ASSERT_EQ(taken.has_value(), c.taken) << c.name;
    EXPECT_LE(table.size(), 6u) << c.name;
    if (!taken) {
      // A refused take must leave no trace of the key in the index either.
      EXPECT_FALSE(table.contains("new")) << c.name;
      continue;
    }
    EXPECT_EQ(*taken->value, 99) << c.name;
    EXPECT_EQ(table.find("new"), taken->value) << c.name;
    ASSERT_EQ(taken->reclaimed.has_value(), c.reclaimed.has_value()) << c.name;
    if (c.reclaimed) {
      EXPECT_EQ(taken->reclaimed->key, c.reclaimed->first) << c.name;
      EXPECT_EQ(taken->reclaimed->value, c.reclaimed->second) << c.name;
      EXPECT_FALSE(table.contains(c.reclaimed->first)) << c.name;
      EXPECT_FALSE(table.erase(c.reclaimed->first)) << c.name;
    }
  }
}

// Every account holds its even share however one of them floods the table,
// and a key taken again keeps one place.
TEST(AccountedTable, AFloodTakesBackOnlyTheFloodersOwnKeys) {
  Table table(6);
  ASSERT_TRUE(table.take(person, "mine", 0));
  ASSERT_TRUE(table.take(other, "theirs", 0));
  for (int i = 0; i < 50; ++i) {
    // The first four keys fill the table. From "flood4" on, nobody is the largest holder and take
    // refuses it, so each new key pushes out its own oldest. After "flood49" the four left are 46
    // to 49.
    ASSERT_TRUE(table.takeReplacingOwnOldest(nobody, "flood" + std::to_string(i), i));
  }
  EXPECT_EQ(table.size(), 6u);
  EXPECT_TRUE(table.contains("mine"));
  EXPECT_TRUE(table.contains("theirs"));
  EXPECT_EQ(table.heldBy(nobody), 4);
  EXPECT_FALSE(table.contains("flood45"));
  EXPECT_TRUE(table.contains("flood46"));

  // The old "mine" is erased before the new one asks, so five places are held at that moment and
  // the take finds room without taking anything back.
  ASSERT_TRUE(table.take(person, "mine", 7));
  EXPECT_EQ(table.heldBy(person), 1);
  EXPECT_EQ(*table.find("mine"), 7);
}

TEST(AccountedTable, KeysLeaveByAgeByNameOrByTest) {
  Table table = filled({person, nobody, person, other});
  EXPECT_EQ(*table.oldest(), "p0");
  EXPECT_EQ(table.erase("p0"), 0);
  EXPECT_EQ(table.erase("p0"), std::nullopt);
  // The oldest key erased through its own copy.
  EXPECT_EQ(*table.oldest(), "n1");
  // The argument refers to the key stored inside the entry being erased, so erase must be done
  // with it before that entry is released.
  EXPECT_EQ(table.erase(*table.oldest()), 1);

  // Only "p2" and "o3" are left here, so removing "o3" must also bring other's count to zero.
  table.eraseIf([](const std::string &key, int) { return key == "o3"; });
  std::vector<std::string> walked;
  table.forEach([&](const std::string &key, int value) {
    walked.push_back(key + "=" + std::to_string(value));
  });
  EXPECT_EQ(walked, (std::vector<std::string>{"p2=2"}));
  EXPECT_EQ(table.heldBy(other), 0);
  EXPECT_EQ(table.heldBy(person), 1);
  EXPECT_EQ(*table.oldest(), "p2");
  table.erase("p2");
  EXPECT_TRUE(table.empty());
  EXPECT_EQ(table.oldest(), nullptr);
}

} // namespace
} // namespace qm
