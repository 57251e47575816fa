#include "daemon/core/ControlPlaneFloor.h"

#include "base/url/Url.h"

#include <algorithm>

namespace qm::ControlPlaneFloor {

namespace {

enum class Role { other, productionApi, stagingApi };

struct FloorHost {
  const char *host;
  Group group;
  Role role = Role::other;
};

// Deployment configuration: the built-in floor, in five groups. The beacon
// hosts must match the verdict URLs of the built-in beacon endpoints. The
// platform's services are those a Debian desktop reaches by itself;
// services of another platform (its store, its sign-in, push, location) have
// no counterpart here and are left out.
constexpr FloorHost kFloorHosts[] = {
    // Our backend API (production, staging) and the outage beacons (same).
    {"api.quillmarch.example", Group::backend, Role::productionApi},
    {"api.staging.quillmarch.example", Group::backend, Role::stagingApi},
    {"beacon.quillmarch.example", Group::backend},
    {"beacon.staging.quillmarch.example", Group::backend},
    // NetworkManager's connectivity check (captive portals) on Debian, and
    // the servers systemd-timesyncd asks for the time.
    {"network-test.debian.org", Group::platformServices},
    {"0.debian.pool.ntp.org", Group::platformServices},
    {"1.debian.pool.ntp.org", Group::platformServices},
    {"2.debian.pool.ntp.org", Group::platformServices},
    {"3.debian.pool.ntp.org", Group::platformServices},
    // Purchases: the subscription service's API (a placeholder until the
    // deployment names its provider).
    {"purchases.quillmarch.example", Group::purchases},
    // Sign-in: Google accounts and OAuth.
    {"accounts.google.com", Group::signIn},
    {"oauth2.googleapis.com", Group::signIn},
    // Our web site: apex, www and staging.
    {"quillmarch.example", Group::website},
    {"www.quillmarch.example", Group::website},
    {"staging.quillmarch.example", Group::website},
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

std::set<std::string> groupHosts(Group group) {
  std::set<std::string> out;
  for (const auto &entry : kFloorHosts) {
    if (entry.group == group) {
      out.insert(lowercased(entry.host));
    }
  }
  return out;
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
