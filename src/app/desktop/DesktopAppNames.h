#pragma once

#include "app/notifications/AppTracker.h"

#include <string>
#include <vector>

namespace qm {

// How notices name an app on this desktop: as its desktop entry's Name, in
// the first of `languages` the entry has, or an app folder by its bundle
// (under /Applications or the user's own Applications folder).
AppTracker::DisplayName desktopAppDisplayName(const std::string &home,
                                              std::vector<std::string> languages);

} // namespace qm
