#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace qm {

// The words the daemon's log gives the blocking state: figures as the window
// shows them, and what is blocked as a person would say it. A line that
// names shouldBlock alone reads as a trace, and says nothing of the sites
// blocked whatever it is.
namespace BlockingStateWords {

// What is blocked at one moment, as the engine holds it.
struct Picture {
  // Sites blocked outright: how many, and the first few by name (as the
  // backend sent them; escaped when written).
  std::size_t siteCount = 0;
  std::vector<std::string> someSites;
  std::size_t appCount = 0;
  std::vector<std::string> someApps;
  // Metered sites and apps not among those blocked outright: closed while
  // blocking is on (shouldBlock), else coins pay for them, so they open only
  // while coins last (or freely when coins are off).
  std::size_t meteredSites = 0;
  std::size_t meteredApps = 0;
  bool blocking = false;
  bool coinsEnabled = true;
  double energy = 0;
};

// How many names a line gives before "and N more".
inline constexpr std::size_t namesShown = 3;

// A balance as the window shows it: two decimals, never "-0.00" nor "nan".
std::string coins(double energy);
// A rate in coins a second, shown as the window shows an earn rate: coins
// an hour with at most two decimals, "+1.5 Coins/hr", "-60 Coins/hr".
std::string ratePerHour(double coinsPerSecond);
// "blocked: 1 site (blocked.example); metered: 2 sites closed, no coins
// left", or "no site or app listed to block".
std::string blocked(const Picture &picture);

} // namespace BlockingStateWords

} // namespace qm
