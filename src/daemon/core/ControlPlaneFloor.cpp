#include "daemon/core/ControlPlaneFloor.h"

#include "base/url/Url.h"

#include <algorithm>

namespace qm::ControlPlaneFloor {

namespace {

enum class Role { other, productionApi, stagingApi };

struct FloorHost {
  const char *host;
  Role role;
};

// Deployment configuration: the built-in floor, in five groups. The beacon
// hosts must match the verdict URLs of the built-in beacon endpoints.
constexpr FloorHost kFloorHosts[] = {
    // Our backend API (production, staging) and the outage beacons (same).
    {"api.quillmarch.example", Role::productionApi},
    {"api.staging.quillmarch.example", Role::stagingApi},
    {"beacon.quillmarch.example", Role::other},
    {"beacon.staging.quillmarch.example", Role::other},
    // Platform services: captive-portal detection, location, push, time.
    {"captive.apple.com", Role::other},
    {"gs-loc.apple.com", Role::other},
    {"courier.push.apple.com", Role::other},
    {"time.apple.com", Role::other},
    // Purchases: the subscription service's API (a placeholder until the
    // deployment names its provider) and the App Store.
    {"purchases.quillmarch.example", Role::other},
    {"buy.itunes.apple.com", Role::other},
    {"apps.apple.com", Role::other},
    // Sign-in: Apple ID and Google accounts.
    {"appleid.apple.com", Role::other},
    {"idmsa.apple.com", Role::other},
    {"gsa.apple.com", Role::other},
    {"appleid.cdn-apple.com", Role::other},
    {"accounts.google.com", Role::other},
    {"oauth2.googleapis.com", Role::other},
    // Our web site: apex, www and staging.
    {"quillmarch.example", Role::other},
    {"www.quillmarch.example", Role::other},
    {"staging.quillmarch.example", Role::other},
};

std::string lowercased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return text;
}

std::optional<std::string> hostOf(const std::string &urlText) {
  auto url = Url::parse(urlText);
  if (!url) {
    return std::nullopt;
  }
  std::string host = url->hostLowercased();
  if (host.empty()) {
    return std::nullopt;
  }
  return host;
}

} // namespace

const std::set<std::string> &staticFloor() {
  static const std::set<std::string> floor = [] {
    std::set<std::string> out;
    for (const auto &entry : kFloorHosts) {
      std::string host = lowercased(entry.host);
      if (!host.empty()) {
        out.insert(std::move(host));
      }
    }
    return out;
  }();
  return floor;
}

std::string builtInApiHost(DaemonMode mode) {
  const Role wanted = mode == DaemonMode::dev ? Role::stagingApi : Role::productionApi;
  for (const auto &entry : kFloorHosts) {
    if (entry.role == wanted) {
      return entry.host;
    }
  }
  return {};
}

std::set<std::string> hosts(const std::optional<std::string> &apiBaseURL,
                            const std::vector<std::string> &beaconURLs, DaemonMode mode) {
  std::set<std::string> out = staticFloor();
  std::optional<std::string> apiHost = apiBaseURL ? hostOf(*apiBaseURL) : std::nullopt;
  out.insert(apiHost ? *apiHost : builtInApiHost(mode));
  for (const auto &url : beaconURLs) {
    if (auto host = hostOf(url)) {
      out.insert(*host);
    }
  }
  return out;
}

Inputs inputs(const std::optional<std::string> &apiBaseURL,
              const std::vector<BeaconEndpoint> &beaconEndpoints, DaemonMode mode) {
  std::vector<std::string> urls;
  urls.reserve(beaconEndpoints.size());
  for (const auto &endpoint : beaconEndpoints) {
    urls.push_back(endpoint.verdictURL);
  }
  return Inputs{hosts(apiBaseURL, urls, mode)};
}

BeaconKeys::Env beaconEnvironment(DaemonMode mode) {
  return mode == DaemonMode::dev ? BeaconKeys::Env::staging : BeaconKeys::Env::production;
}

std::vector<BeaconEndpoint> beaconEndpoints(DaemonMode mode) {
  return BeaconKeys::endpoints(beaconEnvironment(mode));
}

} // namespace qm::ControlPlaneFloor
