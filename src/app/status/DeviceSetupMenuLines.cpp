/*
 * Maps the health states and standing offers to menu titles and actions, and writes them into the
 * status menu. The two wording functions have no side effects; apply and applyGrace are what touch
 * the menu. An action is attached only where an offer backs it, so a line can carry a warning
 * title and still do nothing when chosen.
 */
#include "app/status/DeviceSetupMenuLines.h"

namespace qm::DeviceSetupMenuLines {

std::optional<Line> blockingService(bool installInFlight, const DaemonHealth::State &state,
                                    const Offers &offers) {
  using Kind = DaemonHealth::State::Kind;
  // Choosing the line installs or updates only while one of those is offered.
  const MenuAction offered =
      offers.installDaemon || offers.updateDaemon ? MenuAction::installDaemon : MenuAction::none;
  // A running install outranks the health state, which may still report the service as missing or
  // unreachable while the install works.
  if (installInFlight) {
    return Line{"Blocking Service: installing…", offered};
  }
  switch (state.kind) {
  case Kind::checking:
    return std::nullopt;
  case Kind::notInstalled:
    return Line{"⚠ Install Blocking Service…", offered};
  // A unit switched off with the service manager is switched on again by the
  // administrator helper's install, as a stopped one is restarted.
  case Kind::notRunning:
  case Kind::unreachable:
  case Kind::turnedOffInSettings:
    return Line{"⚠ Restart Blocking Service…", offered};
  case Kind::starting:
    return Line{"Blocking Service: starting…", offered};
  case Kind::running: {
    // An upgrade that is not on offer is worded as plain running, so the menu does not announce an
    // update the user cannot start from it. For example, a decision to go from 1.0.0 to 1.1.0
    // gives the update title with updateDaemon set and the check mark without it.
    const bool upgradeWithoutOffer =
        state.upgrade && state.upgrade->kind == DaemonUpgradePolicy::Decision::Kind::upgrade &&
        !offers.updateDaemon;
    if (upgradeWithoutOffer || !state.upgrade) {
      return Line{"✓ Blocking Service", offered};
    }
    return Line{state.upgrade->menuTitle(), offered};
  }
  }
  return std::nullopt;
}

// Title and action come from the same call, so they cannot disagree; here the item's action is
// only translated into the menu's own.
Line contentFilter(FilterHealth::FilterState state, const Offers &offers) {
  const auto item = contentFilterMenuTitle(state, offers.activateFilter, offers.openFilterSettings);
  switch (item.action) {
  case ContentFilterMenuItem::Action::none:
    return {item.title, MenuAction::none};
  case ContentFilterMenuItem::Action::openApprovalPane:
    return {item.title, MenuAction::openFilterApprovalPane};
  case ContentFilterMenuItem::Action::activateFilter:
    return {item.title, MenuAction::installFilter};
  }
  return {item.title, MenuAction::none};
}

void apply(StatusMenu &menu, bool installInFlight, const DaemonHealth::State &daemon,
           FilterHealth::FilterState filter, const Offers &offers) {
  // Without a line nothing is written, so the title and action from the last call stay while the
  // state is being checked.
  if (const auto line = blockingService(installInFlight, daemon, offers)) {
    menu.setLine(StatusMenu::kBlockingServiceLine, line->title, line->action);
  }
  const auto line = contentFilter(filter, offers);
  menu.setLine(StatusMenu::kContentFilterLine, line.title, line.action);
}

void applyGrace(StatusMenu &menu, const LockInGrace &grace) {
  menu.setTitle(StatusMenu::kBlockingServiceGraceLine, grace.blockingServiceText);
  menu.setVisible(StatusMenu::kBlockingServiceGraceLine, grace.blockingServiceCovered);
  menu.setTitle(StatusMenu::kContentFilterGraceLine, grace.contentFilterText);
  menu.setVisible(StatusMenu::kContentFilterGraceLine, grace.contentFilterCovered);
  // An undeliverable notice alone does not raise the mark; at least one component must be covered
  // too. The mark is written on each call, so it also clears itself once either condition ends.
  menu.setWarningMark(grace.noticeUndeliverable &&
                      (grace.blockingServiceCovered || grace.contentFilterCovered));
}

} // namespace qm::DeviceSetupMenuLines
