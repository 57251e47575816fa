/*
 * Checks which lists a decision takes from a blocking state, with and without an outage release,
 * starting from one shared sample state.
 */
#include "daemon/core/EnforcementDecision.h"

#include "daemon/core/BlockingState.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using L = std::vector<std::string>;

// Fills a source for each list of the decision, so a list handed on by mistake shows up. The two
// spellings of news.site differ in case and a leading blank and must come out as one domain.
BlockingState blockingState() {
  BlockingState s;
  s.shouldBlock = true;
  s.blockedDomains = {"news.site", " News.Site"};
  s.blockedApps = {"com.example.game"};
  s.situationBlockedApps = L{"com.example.social"};
  s.resolvedIPs = {"192.0.2.1"};
  s.meteredIPPrefixes = L{"203.0.113.0/24"};
  s.meteredDomains = L{"video.site"};
  return s;
}

TEST(EnforcementDecision, OutageReleaseHandsOnNoLists) {
  EnforcementDecision d(blockingState(), true);
  EnforcementDecision expected;
  expected.outageRelease = true;
  expected.baseShouldBlock = true;
  // Comparing whole values makes the test fail if even one list is filled.
  EXPECT_EQ(d, expected);
}

TEST(EnforcementDecision, WithoutReleaseListsTheEffectiveState) {
  EnforcementDecision d(blockingState(), false);
  EXPECT_FALSE(d.outageRelease);
  EXPECT_TRUE(d.baseShouldBlock);
  EXPECT_EQ(d.hardDomains, L{"news.site"});
  // Apps blocked outright and apps blocked by the situation arrive merged in one list.
  EXPECT_EQ(d.hardApps, (L{"com.example.game", "com.example.social"}));
  EXPECT_EQ(d.blockedIPs, L{"192.0.2.1"});
  EXPECT_EQ(d.meteredIPPrefixes, L{"203.0.113.0/24"});
  EXPECT_EQ(d.meteredDomains, L{"video.site"});
}

TEST(EnforcementDecision, AbsentMeteredListsAreEmpty) {
  BlockingState s = blockingState();
  s.meteredIPPrefixes.reset();
  s.meteredDomains.reset();
  s.shouldBlock = false;
  EnforcementDecision d(s, false);
  EXPECT_FALSE(d.baseShouldBlock);
  EXPECT_TRUE(d.meteredIPPrefixes.empty());
  EXPECT_TRUE(d.meteredDomains.empty());
}

} // namespace
} // namespace qm
