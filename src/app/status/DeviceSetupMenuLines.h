#pragma once

#include "app/health/ContentFilterMenuTitle.h"
#include "app/health/DaemonHealth.h"
#include "app/health/FilterHealth.h"
#include "app/status/StatusMenu.h"

#include <optional>
#include <string>

namespace qm {

// The menu's lines for the blocking service and the content filter, worded
// from device setup's health states and the set-up offers that stand.
namespace DeviceSetupMenuLines {

struct Offers {
  bool installDaemon = false;
  bool updateDaemon = false;
  bool activateFilter = false;
  bool openFilterSettings = false;
  bool operator==(const Offers &) const = default;
};

struct Line {
  std::string title;
  MenuAction action = MenuAction::none;
  bool operator==(const Line &) const = default;
};

// None while the health is still being checked: the line keeps what it says.
std::optional<Line> blockingService(bool installInFlight, const DaemonHealth::State &state,
                                    const Offers &offers);
Line contentFilter(FilterHealth::FilterState state, const Offers &offers);

// Both lines into the menu.
void apply(StatusMenu &menu, bool installInFlight, const DaemonHealth::State &daemon,
           FilterHealth::FilterState filter, const Offers &offers);

// What the lock-in streak's grace means for the menu: a grace line stands
// for each component the streak counts while it is off, and the warning
// mark stands beside the icon while the switched-off notices cannot reach
// the user during such a grace.
struct LockInGrace {
  bool blockingServiceCovered = false;
  bool contentFilterCovered = false;
  bool noticeUndeliverable = false;
  // The grace lines' texts in the app's language.
  std::string blockingServiceText;
  std::string contentFilterText;
};
void applyGrace(StatusMenu &menu, const LockInGrace &grace);

} // namespace DeviceSetupMenuLines
} // namespace qm
