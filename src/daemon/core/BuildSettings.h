#pragma once

#include "base/BuildVersion.h"

#include <string_view>

namespace qm::BuildSettings {

// The daemon's version, as the running line and crash reports name it.
inline constexpr std::string_view daemonVersion = BuildVersion::shortVersion;

// The backend's production API base URL, used when neither the environment nor
// the stored state names another.
inline constexpr std::string_view productionAPIBaseURL = "https://api.quillmarch.example";

// The crash-reporting service endpoint. Empty: this build reports to no
// service, so captured messages stay on the machine.
inline constexpr std::string_view crashReportingEndpoint = "";

} // namespace qm::BuildSettings
