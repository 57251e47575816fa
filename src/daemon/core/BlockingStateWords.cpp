/*
 * Turns a Picture of the blocking state, a balance or an earn rate into short English phrases,
 * with no state kept between calls. blocked builds its line in two parts: what is blocked
 * outright, then, if there are metered sites or apps, one ending that says whether they are open
 * and why. It leans on named and counted for the lists and on coins for the balance.
 */
#include "daemon/core/BlockingStateWords.h"

#include "base/log/LogLine.h"

#include <cmath>
#include <cstdio>

namespace qm::BlockingStateWords {

namespace {

std::string counted(std::size_t count, const char *one, const char *many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// "3 sites (a.example, b.example, c.example and 2 more)".
std::string named(std::size_t count, const std::vector<std::string> &some, const char *one,
                  const char *many) {
  std::string text = counted(count, one, many);
  if (some.empty()) {
    return text;
  }
  text += " (";
  for (std::size_t i = 0; i < some.size() && i < namesShown; ++i) {
    text += (i == 0 ? "" : ", ") + log::escapeOutside(some[i]);
  }
  // Taking count into the minimum keeps the unsigned subtraction below from wrapping when more
  // names than count are passed. With count 5 and three names, shown is 3 and the text ends "and 2
  // more".
  const std::size_t shown = std::min({some.size(), namesShown, count});
  if (count > shown) {
    text += " and " + std::to_string(count - shown) + " more";
  }
  return text + ")";
}

std::string both(std::string sites, std::string apps) {
  if (sites.empty()) {
    return apps;
  }
  return apps.empty() ? sites : sites + " and " + apps;
}

} // namespace

std::string coins(double energy) {
  if (!std::isfinite(energy)) {
    return std::isnan(energy) ? "unknown" : (energy > 0 ? "inf" : "-inf");
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", energy);
  const std::string shown = text;
  // A balance a hair under zero is shown as the window shows it: no balance.
  return shown == "-0.00" ? "0.00" : shown;
}

std::string ratePerHour(double coinsPerSecond) {
  if (!std::isfinite(coinsPerSecond)) {
    return "unknown";
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", coinsPerSecond * 3600);
  std::string shown = text;
  // The two decimals guarantee a point, so stripping stops there and leaves whole-number zeros
  // alone: "-60.00" becomes "-60." and then "-60".
  while (shown.back() == '0') {
    shown.pop_back();
  }
  if (shown.back() == '.') {
    shown.pop_back();
  }
  if (shown == "-0") {
    shown = "0";
  }
  return (shown[0] == '-' || shown == "0" ? "" : "+") + shown + " Coins/hr";
}

std::string blocked(const Picture &picture) {
  std::string text;
  if (picture.siteCount == 0 && picture.appCount == 0) {
    text = "no site or app listed to block";
  } else {
    text = "blocked: " +
           both(picture.siteCount == 0
                    ? ""
                    : named(picture.siteCount, picture.someSites, "site", "sites"),
                picture.appCount == 0 ? ""
                                      : named(picture.appCount, picture.someApps, "app", "apps"));
  }
  if (picture.meteredSites == 0 && picture.meteredApps == 0) {
    return text;
  }
  const std::string metered =
      both(picture.meteredSites == 0 ? "" : counted(picture.meteredSites, "site", "sites"),
           picture.meteredApps == 0 ? "" : counted(picture.meteredApps, "app", "apps"));
  // The order decides the wording: blocking closes metered entries whatever the balance, and coins
  // being off makes the balance irrelevant.
  if (picture.blocking) {
    return text + "; metered: " + metered + " closed while blocking is on";
  }
  if (!picture.coinsEnabled) {
    return text + "; metered: " + metered + " open, coins are off";
  }
  // The negated form also catches NaN, which compares false with everything.
  if (!(picture.energy > 0)) {
    return text + "; metered: " + metered + " closed, no coins left";
  }
  return text + "; metered: " + metered + " open while coins last (" + coins(picture.energy) +
         " left)";
}

} // namespace qm::BlockingStateWords
