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
         state.blockedDomains = {"a.exampleb", ".example"};
       }},
      {"a name moved to the next list",
       [&] {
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
    EXPECT_NE(next, previous) << name;
    previous = next;
  }
  state.energy = 5;
  state.blockedApps = {"com.example.app"};
  EXPECT_EQ(memo.of(state), previous) << "other fields derive nothing";
}

} // namespace
} // namespace qm
