/*
 * Checks the memo from two sides: when it derives a new set, and what its sources are worth later.
 * The first test edits one state step by step and compares the set's answers with a plain lookup
 * in the state's own list, using pointer identity to tell a new derivation from a kept one. The
 * second takes the sources of various states, changes the state, and expects the held sources to
 * describe the old one still.
 */
#include "daemon/proxy/EffectiveHardDomainsMemo.h"

#include "extension-support/FilterHostnamePolicy.h"

#include <gtest/gtest.h>

#include <functional>

namespace qm {
namespace {

// A change of any list the hard set derives from is seen; anything else
// keeps the set already derived.
TEST(EffectiveHardDomainsMemoTest, FollowsEverySourceAndKeepsTheSetOtherwise) {
  const std::vector<std::string> probes = {"a.example",      "www.a.example", "m.example",
                                           "sb.example",     "sm.example",    "other.example",
                                           "cdn.sm.example", "b.example"};
  BlockingState state;
  state.shouldBlock = false;
  state.blockedDomains = {"a.example"};
  state.autoTrackDomains = {"m.example"};
  EffectiveHardDomainsMemo memo;
  // Returns the set itself, so the caller can compare pointers between steps.
  const auto agrees = [&](const std::string &step) {
    const auto set = memo.of(state);
    const auto hard = state.effectiveHardDomains();
    for (const auto &host : probes) {
      EXPECT_EQ(set->containsEqualOrUnder(host),
                FilterHostnamePolicy::isEqualOrUnder(host, std::span<const std::string>(hard)))
          << step << ": " << host;
    }
    return set;
  };
  // The steps build on each other in the one state, so their order matters: the two regrouping
  // steps rely on the lists left by the steps before them.
  const std::vector<std::pair<const char *, std::function<void()>>> changes = {
      {"shouldBlock", [&] { state.shouldBlock = true; }},
      {"blockedDomains", [&] { state.blockedDomains.push_back("b.example"); }},
      {"autoTrackDomains", [&] { state.autoTrackDomains = {"other.example"}; }},
      {"situationBlockedDomains", [&] { state.situationBlockedDomains = {{"sb.example"}}; }},
      {"situationMeteredDomains", [&] { state.situationMeteredDomains = {{"sm.example"}}; }},
      {"meteredLaneFrozen", [&] { state.meteredLaneFrozen = true; }},
      {"shouldBlock again", [&] { state.shouldBlock = false; }},
      // The lists are kept as one run of bytes: the same characters split,
      // counted or grouped otherwise are other sources.
      {"a name split elsewhere",
       [&] {
         // The list was "a.example", "b.example". Joined, both versions read "a.exampleb.example"
         // and both have two entries, so only the place of the split tells them apart.
         state.blockedDomains = {"a.exampleb", ".example"};
       }},
      {"a name moved to the next list",
       [&] {
         // Joined across the two lists, the characters are again the same as before: ".example"
         // has moved from the end of one to the front of the next.
         state.blockedDomains = {"a.exampleb"};
         state.autoTrackDomains = {".example", "other.example"};
       }},
      {"situationBlockedDomains absent", [&] { state.situationBlockedDomains.reset(); }},
      {"situationBlockedDomains empty",
       [&] { state.situationBlockedDomains = std::vector<std::string>{}; }},
      {"meteredLaneFrozen absent", [&] { state.meteredLaneFrozen.reset(); }},
      {"meteredLaneFrozen false", [&] { state.meteredLaneFrozen = false; }},
  };
  auto previous = agrees("start");
  for (const auto &[name, change] : changes) {
    change();
    const auto next = agrees(name);
    // Compares pointers, not contents, since a step need not change the answers. The previous set
    // is still held here, so a new one cannot reuse its address and pass for it.
    EXPECT_NE(next, previous) << name;
    previous = next;
  }
  // Neither field feeds the hard domains, so the very same set must come back.
  state.energy = 5;
  state.blockedApps = {"com.example.app"};
  EXPECT_EQ(memo.of(state), previous) << "other fields derive nothing";
}

// The kept sources give back the hard domains of the state they were taken
// from, in its order, and still do once the memo has moved on.
TEST(EffectiveHardDomainsMemoTest, HeldSourcesDeriveTheHardDomainsTheyWereTakenFrom) {
  using List = std::vector<std::string>;
  const auto base = [](bool shouldBlock) {
    BlockingState state;
    state.shouldBlock = shouldBlock;
    // Untidy on purpose: surrounding blanks, a repeat in another case and an empty name, so the
    // held sources have to reproduce the state's clean-up as well as its order.
    state.blockedDomains = {"b.example", " a.example ", "B.EXAMPLE", "", "c.example"};
    state.autoTrackDomains = {"a.example", "m.example"};
    return state;
  };
  const std::vector<std::pair<const char *, std::function<void(BlockingState &)>>> states = {
      {"blocking", [](BlockingState &) {}},
      {"not blocking: tracked names leave the baseline",
       [](BlockingState &state) { state.shouldBlock = false; }},
      {"situation lists, lane not frozen",
       [](BlockingState &state) {
         state.situationBlockedDomains = List{"s.example", "b.example"};
         state.situationMeteredDomains = List{"sm.example"};
       }},
      {"situation lists, lane frozen",
       [](BlockingState &state) {
         state.situationBlockedDomains = List{"s.example"};
         state.situationMeteredDomains = List{"sm.example", "s.example"};
         state.meteredLaneFrozen = true;
       }},
      {"lane unfrozen, lists empty",
       [](BlockingState &state) {
         state.situationBlockedDomains = List{};
         state.situationMeteredDomains = List{};
         state.meteredLaneFrozen = false;
       }},
      {"nothing at all",
       [](BlockingState &state) {
         state.blockedDomains.clear();
         state.autoTrackDomains.clear();
       }},
  };
  for (const auto &[name, edit] : states) {
    BlockingState state = base(true);
    edit(state);
    // A fresh memo for each state, so the call below has to derive and nothing carries over from
    // the state before.
    EffectiveHardDomainsMemo memo;
    memo.of(state);
    const auto held = memo.sources();
    ASSERT_TRUE(held) << name;
    EXPECT_EQ(held->effectiveHardDomains(), state.effectiveHardDomains()) << name;

    // Keeps the state as the sources saw it, since the next lines change a list and the flag in
    // place.
    const BlockingState before = state;
    state.blockedDomains.push_back("new.example");
    state.shouldBlock = !state.shouldBlock;
    memo.of(state);
    // The memo has moved on to other sources, while the held ones must match the earlier state and
    // reject the edited one.
    EXPECT_NE(memo.sources(), held) << name;
    EXPECT_TRUE(held->matches(before)) << name;
    EXPECT_FALSE(held->matches(state)) << name;
    EXPECT_EQ(held->effectiveHardDomains(), before.effectiveHardDomains()) << name;
  }
  EXPECT_TRUE(HardDomainSources().effectiveHardDomains().empty());
}

} // namespace
} // namespace qm
