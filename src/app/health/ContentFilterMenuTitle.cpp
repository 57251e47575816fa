/*
 * Picks the filter's menu line by precedence: an offered approval wins over everything, even a
 * filter that is on, and an offered installation applies only while the filter is not on. Without
 * an offer the line just states the condition and does nothing.
 */
#include "app/health/ContentFilterMenuTitle.h"

namespace qm {

ContentFilterMenuItem contentFilterMenuTitle(FilterHealth::FilterState state, bool activateOffered,
                                             bool settingsOffered) {
  using Action = ContentFilterMenuItem::Action;
  using State = FilterHealth::FilterState;
  if (settingsOffered) {
    return {"\u26A0 Approve Content Filter\u2026", Action::openApprovalPane};
  }
  if (state == State::on) {
    return {"\u2713 Content Filter", Action::none};
  }
  if (activateOffered) {
    return {"\u26A0 Install Content Filter\u2026", Action::activateFilter};
  }
  switch (state) {
  case State::checking:
    return {"Content Filter: Checking\u2026", Action::none};
  case State::cantCheck:
    return {"Content Filter: Can't check", Action::none};
  case State::awaitingApproval:
    return {"Content Filter: Waiting for approval", Action::none};
  // `on` was answered above, so `off` is the state that falls through to the last title.
  case State::off:
  case State::on:
    break;
  }
  return {"\u26A0 Content Filter: Off", Action::none};
}

} // namespace qm
