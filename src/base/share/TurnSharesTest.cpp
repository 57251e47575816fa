/*
 * Checks the order in which TurnShares serves its parties by running whole hand-outs over small
 * lists of wants. The serve helper plays the caller: it begins a hand-out, reports parties as done
 * and records who was served. Table cases each get a fresh TurnShares, while the last test keeps
 * one across calls, because it checks the place remembered between hand-outs.
 */
#include "base/share/TurnShares.h"

#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace qm {
namespace {

// The wants field counts the turns a party still needs; serve lowers it in place, so a list passed
// in again goes on with what is left.
struct Want {
  TurnShares::Account account;
  TurnShares::Process process;
  int wants;
  std::uint8_t rank = 0;
};

// Hands out `turns` turns (fewer once all are served) and names each served
// party "account:process", in order.
std::vector<std::string> serve(TurnShares &shares, std::vector<Want> &wanting, int turns) {
  std::vector<TurnShares::Party> parties;
  for (const auto &want : wanting) {
    parties.push_back({want.account, want.process, want.rank});
  }
  shares.begin(parties);
  // Parties that want nothing are reported before the first turn: the countdown below reports a
  // party on reaching exactly 0, so one starting at 0 would go to -1 and never be done.
  for (std::size_t at = 0; at < wanting.size(); ++at) {
    if (wanting[at].wants == 0) {
      shares.done(at);
    }
  }
  std::vector<std::string> served;
  for (int turn = 0; turn < turns; ++turn) {
    const auto next = shares.next();
    if (!next) {
      break;
    }
    // The parties were passed in the order of the wants, so one index fits both lists.
    auto &want = wanting[*next];
    served.push_back(std::to_string(want.account) + ":" + std::to_string(want.process));
    if (--want.wants == 0) {
      shares.done(*next);
    }
  }
  return served;
}

TEST(TurnShares, ByAccountThenByProcessSoThatOneWhoWantsLittleIsServedAtOnce) {
  struct Case {
    const char *name;
    std::vector<Want> wanting;
    int turns;
    std::vector<std::string> served;
  };
  // A limit above the total wanted, such as 9 turns for 3 wants, also checks that next ends the
  // hand-out.
  const std::vector<Case> cases = {
      {"one party takes every turn", {{1001, 7, 5}}, 3, {"1001:7", "1001:7", "1001:7"}},
      {"a second account takes every other turn however much the first wants",
       {{1001, 7, 3000}, {1002, 9, 1}},
       4,
       {"1001:7", "1002:9", "1001:7", "1001:7"}},
      {"an account's turns go to its processes in turn",
       {{1001, 7, 3000}, {1001, 8, 1}, {1002, 9, 3000}},
       5,
       {"1001:7", "1002:9", "1001:8", "1002:9", "1001:7"}},
      {"order given does not matter",
       {{1002, 9, 1}, {1001, 8, 1}, {1001, 7, 1}},
       9,
       {"1001:7", "1002:9", "1001:8"}},
      {"an account's lower ranks come before its higher ones, and take no other account's turns",
       {{1001, 7, 3000, 2}, {1001, 8, 2, 0}, {1001, 6, 1, 1}, {1002, 9, 3000, 2}},
       6,
       {"1001:8", "1002:9", "1001:8", "1002:9", "1001:6", "1002:9"}},
      {"parties that want nothing are skipped",
       {{1001, 7, 0}, {1002, 9, 2}},
       9,
       {"1002:9", "1002:9"}},
  };
  // Taken by value, since serve counts the wants down and the table is const.
  for (auto c : cases) {
    TurnShares shares;
    EXPECT_EQ(serve(shares, c.wanting, c.turns), c.served) << c.name;
  }
}

TEST(TurnShares, TheNextHandOutBeginsWithWhoeverWasNextSoEveryPartyIsServedInTheEnd) {
  TurnShares shares;
  // One account with many processes, two turns a scan: each scan goes on
  // where the last stopped, not from the start.
  std::vector<Want> wanting = {{1001, 1, 9}, {1001, 2, 9}, {1001, 3, 9}, {1002, 4, 9}};
  EXPECT_EQ(serve(shares, wanting, 2), (std::vector<std::string>{"1001:1", "1002:4"}));
  EXPECT_EQ(serve(shares, wanting, 2), (std::vector<std::string>{"1001:2", "1002:4"}));
  EXPECT_EQ(serve(shares, wanting, 3), (std::vector<std::string>{"1001:3", "1002:4", "1001:1"}));
  // A party that left is passed over; the rotation goes on among the rest.
  std::vector<Want> fewer = {{1001, 3, 9}, {1002, 4, 9}};
  // The last turn went to 1001:1, so account 1002 is due first; 1001 then goes on after process 1,
  // and with 2 gone that is 3.
  EXPECT_EQ(serve(shares, fewer, 3), (std::vector<std::string>{"1002:4", "1001:3", "1002:4"}));
}

} // namespace
} // namespace qm
