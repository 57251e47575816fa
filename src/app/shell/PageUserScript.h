#pragma once

#include <string>

namespace qm {

// The script injected at document start into the web app's main frame: the
// device's identity, that the page runs inside the app, the app version and
// that dictation is available, before any of the page's own scripts run.
std::string pageUserScript(const std::string &deviceInstallId, const std::string &deviceName);

} // namespace qm
