#pragma once

#include "app/health/FilterHealth.h"

#include <string>

namespace qm {

// The content-filter line of the menu: its title and what choosing it does.
struct ContentFilterMenuItem {
  enum class Action { none, openApprovalPane, activateFilter };
  std::string title;
  Action action = Action::none;
  bool operator==(const ContentFilterMenuItem &) const = default;
};

ContentFilterMenuItem contentFilterMenuTitle(FilterHealth::FilterState state, bool activateOffered,
                                             bool settingsOffered);

} // namespace qm
