#pragma once

#include <string>
#include <string_view>

namespace qm {

// A link handed to the app from outside (a browser, the desktop's URL
// handler, a second start of the app).
struct IncomingLink {
  bool isDeviceSetup = false;
  // For the log of an ignored link: "nil" when missing.
  std::string scheme;
  std::string host;

  // Whether it is the device-setup link is the links' own rule
  // (DeviceSetupNavigation::isDeviceSetupLink).
  static IncomingLink classify(std::string_view text);
  // "[URLScheme] ignoring an unknown link (scheme=<scheme>, host=<host>)",
  // both escaped.
  std::string ignoredLogLine() const;
};

} // namespace qm
