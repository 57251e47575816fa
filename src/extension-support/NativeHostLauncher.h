#pragma once

#include "extension-support/CorvantaFlavour.h"

#include <optional>
#include <string>
#include <string_view>

namespace qm::NativeHostLauncher {

// The shell script the browsers' native-messaging manifests point at: it runs
// the host while the daemon's service is installed, and once the service is
// gone answers the extension itself with a "daemon unavailable" state frame.
inline constexpr int dwellSeconds = 30;
inline constexpr std::string_view unavailableFrameJSON =
    R"({"autoTrackDomains":[],"blockReason":null,"blockedDomains":[],"daemonUnavailable":true,)"
    R"("endpoints":[],"meteredProxyPort":null,"shouldBlock":false,"stoppedDomains":[],)"
    R"("webConfigAvailable":false,"webMeteringOwner":null})";

// The frame's length as four little-endian bytes in printf octal escapes.
std::string lengthPrefix();

std::string path(const std::string &home, CorvantaFlavour flavour);
std::string shellQuote(std::string_view text);
std::string script(const std::string &hostPath, CorvantaFlavour flavour,
                   const std::optional<std::string> &plistPath = std::nullopt,
                   int dwell = dwellSeconds);

// Replaces the script at `path` atomically with mode 0755 (the temporary is
// created with its final mode and never follows a link); false on failure,
// which leaves any previous script in place.
bool write(std::string_view scriptText, const std::string &path);

} // namespace qm::NativeHostLauncher
