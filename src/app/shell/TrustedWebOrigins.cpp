/*
 * Decides which pages count as the web app and which addresses the window may show. The URL checks
 * parse the address, then compare its normalised host with fixed lists by exact match; only the
 * navigation check also accepts subdomains of the web domain. The script patterns come from the
 * same trusted list, so adding a host there widens trust, navigation and script injection
 * together.
 */
#include "app/shell/TrustedWebOrigins.h"

#include "base/text/AsciiCase.h"
#include "base/url/Url.h"

#include <algorithm>

namespace qm {

const std::vector<std::string> &trustedWebHosts() {
  // Built on the first call and kept until the program ends, so callers may hold the returned
  // reference.
  static const std::vector<std::string> hosts = [] {
    std::vector<std::string> out = {std::string(WebAppDeployment::webDomain),
                                    std::string(WebAppDeployment::wwwHost)};
    if (WebAppDeployment::stagingTrusted) {
      out.emplace_back(WebAppDeployment::stagingHost);
    }
    return out;
  }();
  return hosts;
}

const std::vector<std::string> &allowedNavigationHosts() {
  static const std::vector<std::string> hosts = {
      std::string(WebAppDeployment::apiHost), std::string(WebAppDeployment::stagingApiHost),
      std::string(WebAppDeployment::googleSignInHost),
      std::string(WebAppDeployment::appleSignInHost), std::string(WebAppDeployment::appleAuthHost)};
  return hosts;
}

std::string normalisedWebHost(std::string_view host) {
  std::string out = text::asciiLowercased(host);
  // One dot at the end is the fully qualified spelling of the same host. With two, "a.example.."
  // becomes "a.example." and matches no listed host.
  if (!out.empty() && out.back() == '.') {
    out.pop_back();
  }
  return out;
}

bool isTrustedWebOrigin(std::string_view host, const std::optional<std::string> &scheme) {
  if (!scheme || text::asciiLowercased(*scheme) != "https") {
    return false;
  }
  const std::string normalised = normalisedWebHost(host);
  const auto &hosts = trustedWebHosts();
  return std::find(hosts.begin(), hosts.end(), normalised) != hosts.end();
}

bool isTrustedWebURL(const std::optional<std::string> &url) {
  if (!url) {
    return false;
  }
  const auto parsed = Url::parse(*url);
  if (!parsed || parsed->host.empty()) {
    return false;
  }
  return isTrustedWebOrigin(parsed->host, parsed->scheme);
}

bool isAllowedNavigationURL(const std::optional<std::string> &url) {
  if (!url) {
    return false;
  }
  const auto parsed = Url::parse(*url);
  if (!parsed || parsed->host.empty()) {
    return false;
  }
  if (isTrustedWebOrigin(parsed->host, parsed->scheme)) {
    return true;
  }
  if (parsed->scheme != "https") { // Url lower-cases the scheme
    return false;
  }
  const std::string host = normalisedWebHost(parsed->host);
  const std::string domain(WebAppDeployment::webDomain);
  // The dot in front of the domain matters: "help.quillmarch.example" ends with it,
  // "evilquillmarch.example" does not.
  if (host == domain || (host.size() > domain.size() && host.ends_with("." + domain))) {
    return true;
  }
  const auto &further = allowedNavigationHosts();
  return std::find(further.begin(), further.end(), host) != further.end();
}

std::vector<std::string> trustedOriginPatterns() {
  std::vector<std::string> patterns;
  for (const std::string &host : trustedWebHosts()) {
    patterns.push_back("https://" + host + "/*");
    // normalisedWebHost accepts a host with a final dot, so that spelling needs its own pattern or
    // a trusted page would go without its scripts.
    patterns.push_back("https://" + host + "./*");
  }
  return patterns;
}

} // namespace qm
