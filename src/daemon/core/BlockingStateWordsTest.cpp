/*
 * Checks the exact text of coins, ratePerHour and blocked, each with a table of inputs and
 * expected strings run through one loop. The rows concentrate on the edges: rounding, negative
 * zero, values that are not finite, and the order in which blocked tests its conditions.
 */
#include "daemon/core/BlockingStateWords.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qm {
namespace {

using BlockingStateWords::Picture;

// 9.999965035915375 rounds up to "10.00", while -0.00004 first prints as "-0.00" and must lose its
// sign. -0.5 keeps its sign, so only a balance that rounds to zero is changed.
TEST(BlockingStateWordsTest, CoinsAreShownAsTheWindowShowsThem) {
  const struct {
    double energy;
    const char *shown;
  } cases[] = {
      {9.999965035915375, "10.00"}, {12.5, "12.50"}, {0.0, "0.00"}, {-0.0, "0.00"},
      {-0.00004, "0.00"},           {-0.5, "-0.50"}, {1e9, "1000000000.00"},
      {std::nan(""), "unknown"},    {std::numeric_limits<double>::infinity(), "inf"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(BlockingStateWords::coins(c.energy), c.shown) << c.energy;
  }
}

// The inputs are written as hourly rates divided by 3600, or as -1 a minute, which gives -60 an
// hour. -1e-9 a second is -0.0000036 an hour, which prints as "-0.00", is stripped to "-0" and
// ends as "0" with no plus sign.
TEST(BlockingStateWordsTest, RatesAreCoinsAnHour) {
  const struct {
    double perSecond;
    const char *shown;
  } cases[] = {
      {-1.0 / 60, "-60 Coins/hr"}, {1.5 / 3600, "+1.5 Coins/hr"}, {0.0, "0 Coins/hr"},
      {-0.0, "0 Coins/hr"},        {-1e-9, "0 Coins/hr"},         {0.25 / 3600, "+0.25 Coins/hr"},
      {std::nan(""), "unknown"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(BlockingStateWords::ratePerHour(c.perSecond), c.shown) << c.perSecond;
  }
}

TEST(BlockingStateWordsTest, SaysWhatIsBlockedAndWhatCoinsStillOpen) {
  // Arguments are positional: blocked sites and their names, blocked apps and their names, metered
  // sites, metered apps, coins enabled, balance. blocking comes last so that rows can leave it
  // false.
  const auto picture = [](std::size_t sites, std::vector<std::string> someSites, std::size_t apps,
                          std::vector<std::string> someApps, std::size_t meteredSites,
                          std::size_t meteredApps, bool coinsEnabled, double energy,
                          bool blocking = false) {
    Picture p;
    p.blocking = blocking;
    p.siteCount = sites;
    p.someSites = std::move(someSites);
    p.appCount = apps;
    p.someApps = std::move(someApps);
    p.meteredSites = meteredSites;
    p.meteredApps = meteredApps;
    p.coinsEnabled = coinsEnabled;
    p.energy = energy;
    return p;
  };
  // Two rows pin the order of the checks: blocking with 5 coins left still says closed, and coins
  // off with a balance of 0 still says open.
  const struct {
    const char *what;
    Picture picture;
    const char *words;
  } cases[] = {
      {"nothing at all", picture(0, {}, 0, {}, 0, 0, true, 5), "no site or app listed to block"},
      {"one site always blocked, blocking lifted at 0 coins",
       picture(1, {"blocked.example"}, 0, {}, 1, 0, true, 0),
       "blocked: 1 site (blocked.example); metered: 1 site closed, no coins left"},
      {"metered sites open while coins last",
       picture(1, {"blocked.example"}, 0, {}, 2, 1, true, 9.999965035915375),
       "blocked: 1 site (blocked.example); metered: 2 sites and 1 app open while coins last "
       "(10.00 left)"},
      {"blocking on closes metered sites whatever the coins",
       picture(1, {"blocked.example"}, 0, {}, 1, 1, true, 5, true),
       "blocked: 1 site (blocked.example); metered: 1 site and 1 app closed while blocking is on"},
      {"a balance a hair under zero is none", picture(0, {}, 0, {}, 1, 0, true, -0.00001),
       "no site or app listed to block; metered: 1 site closed, no coins left"},
      {"coins off: metered open freely", picture(0, {}, 1, {"com.example.game"}, 1, 0, false, 0),
       "blocked: 1 app (com.example.game); metered: 1 site open, coins are off"},
      {"more names than shown",
       picture(5, {"a.example", "b.example", "c.example"}, 2, {"com.a", "com.b"}, 0, 0, true, 3),
       "blocked: 5 sites (a.example, b.example, c.example and 2 more) and 2 apps (com.a, com.b)"},
      {"a count beyond the names found", picture(2, {"device.example"}, 0, {}, 0, 0, true, 3),
       "blocked: 2 sites (device.example and 1 more)"},
      {"names from outside are escaped", picture(1, {"evil\n.example"}, 0, {}, 0, 0, true, 3),
       "blocked: 1 site (evil\\n.example)"},
  };
  // The row's description is printed on failure, since the expected words alone would not tell
  // which rule broke.
  for (const auto &c : cases) {
    EXPECT_EQ(BlockingStateWords::blocked(c.picture), c.words) << c.what;
  }
}

} // namespace
} // namespace qm
