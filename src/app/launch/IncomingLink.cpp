#include "app/launch/IncomingLink.h"

#include "app/shell/DeviceSetupNavigation.h"
#include "base/log/LogLine.h"
#include "base/url/Url.h"

namespace qm {

namespace {

// The scheme of text that has one, for the log of a link that is not a URL
// of the parser's form (a "mailto:" link, say).
std::string schemeOf(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    return "nil";
  }
  return std::string(text.substr(0, colon));
}

} // namespace

IncomingLink IncomingLink::classify(std::string_view text) {
  const bool deviceSetup = DeviceSetupNavigation::isDeviceSetupLink(text);
  const auto url = Url::parse(text);
  if (!url) {
    return {deviceSetup, schemeOf(text), "nil"};
  }
  return {deviceSetup, url->scheme, url->host.empty() ? "nil" : url->host};
}

std::string IncomingLink::ignoredLogLine() const {
  return "[URLScheme] ignoring an unknown link (scheme=" + log::escapeOutside(scheme) +
         ", host=" + log::escapeOutside(host) + ")";
}

} // namespace qm
