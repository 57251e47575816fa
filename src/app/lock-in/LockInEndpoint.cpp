/*
 * Builds request URLs and withholds those that would take the token off this machine unencrypted.
 */
#include "app/lock-in/LockInEndpoint.h"

#include "base/url/Url.h"

namespace qm::LockInEndpoint {

bool mayCarryToken(std::string_view url) {
  const std::optional<Url> parsed = Url::parse(url);
  if (!parsed || parsed->host.empty()) {
    return false;
  }
  return parsed->scheme == "https" || (parsed->scheme == "http" && parsed->isLoopbackHost());
}

std::optional<std::string> url(std::string_view base, std::string_view path) {
  std::string joined(base);
  joined += path;
  // The joined URL is checked, since appending the path can change how the whole parses.
  if (!mayCarryToken(joined)) {
    return std::nullopt;
  }
  return joined;
}

} // namespace qm::LockInEndpoint
