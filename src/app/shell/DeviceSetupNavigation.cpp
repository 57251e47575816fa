/*
 * Decides whether a URL is the device-setup link and whether it may proceed now. The URL is cut up
 * in order as scheme, authority and path, without decoding percent escapes, so an escaped spelling
 * of the path does not match. The two checks are independent of each other.
 */
#include "app/shell/DeviceSetupNavigation.h"

#include "base/text/AsciiCase.h"

#include <string>

namespace qm::DeviceSetupNavigation {

using text::asciiLowercased;

bool isDeviceSetupLink(std::string_view url, std::string_view scheme) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos ||
      asciiLowercased(url.substr(0, colon)) != asciiLowercased(scheme)) {
    return false;
  }
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) {
    return false; // no host
  }
  rest.remove_prefix(2);
  const auto authorityEnd = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authorityEnd);
  // A user, a password or a port all show as "@" or ":" in the authority.
  if (authority.find_first_of("@:") != std::string_view::npos ||
      asciiLowercased(authority) != "open") {
    return false;
  }
  std::string_view path =
      authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
  // For "//open/device-setup/?a=1" this leaves "/device-setup/", and the step below drops the one
  // slash.
  path = path.substr(0, path.find_first_of("?#"));
  if (path.size() > 1 && path.back() == '/') {
    path.remove_suffix(1);
  }
  return path == "/device-setup";
}

bool Throttle::accept(double uptimeSeconds) {
  if (lastAcceptedAt && uptimeSeconds >= *lastAcceptedAt &&
      uptimeSeconds - *lastAcceptedAt < kSpacingSeconds) {
    return false;
  }
  // Refused links do not get here, so a stream of them cannot extend the wait.
  lastAcceptedAt = uptimeSeconds;
  return true;
}

} // namespace qm::DeviceSetupNavigation
