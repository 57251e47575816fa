#include "app/launch/IncomingLink.h"

#include "base/log/LogLine.h"
#include "base/url/Url.h"

#include <algorithm>
#include <cctype>

namespace qm {

namespace {

std::string lowercased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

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
  const auto url = Url::parse(text);
  if (!url) {
    return {false, schemeOf(text), "nil"};
  }
  IncomingLink link{false, url->scheme, url->host.empty() ? "nil" : url->host};
  const bool pathMatches = url->path == "/device-setup" || url->path == "/device-setup/";
  link.isDeviceSetup = lowercased(url->scheme) == kScheme && url->host == "open" && pathMatches;
  return link;
}

std::string IncomingLink::ignoredLogLine() const {
  return "[URLScheme] ignoring an unknown link (scheme=" + log::escapeOutside(scheme) +
         ", host=" + log::escapeOutside(host) + ")";
}

} // namespace qm
