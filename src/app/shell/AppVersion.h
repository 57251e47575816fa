#pragma once

#include "base/BuildVersion.h"

#include <string_view>

namespace qm {

// The app's version: the page's view of it, the user-agent suffix, the crash
// reports' release and the updater state's fallback.
inline constexpr std::string_view kAppVersion = BuildVersion::shortVersion;

} // namespace qm
