/*
 * Checks the built-in host table through the public functions, then how a base URL and beacon URLs
 * extend it. Most expectations start from staticFloor and add the one host a case should
 * contribute, so a host that is missing and one that slipped in both fail the comparison. The
 * modes are passed explicitly, which keeps the results independent of the mode the test process
 * runs in.
 */
#include "daemon/core/ControlPlaneFloor.h"

#include "base/url/Url.h"
#include "daemon/core/BuildSettings.h"

#include <gtest/gtest.h>
#include <set>
#include <string>

namespace qm {
namespace {

// The floor of a Linux desktop: the services a Debian desktop reaches by
// itself, the purchases and sign-in its users use, and nothing of another
// platform's maker.
TEST(ControlPlaneFloor, GroupsHoldTheHostsALinuxDesktopNeeds) {
  using Group = ControlPlaneFloor::Group;
  struct Case {
    Group group;
    std::set<std::string> hosts;
  };
  const Case cases[] = {
      {Group::backend,
       {"api.quillmarch.example", "api.staging.quillmarch.example", "beacon.quillmarch.example",
        "beacon.staging.quillmarch.example"}},
      {Group::platformServices,
       {"network-test.debian.org", "0.debian.pool.ntp.org", "1.debian.pool.ntp.org",
        "2.debian.pool.ntp.org", "3.debian.pool.ntp.org"}},
      {Group::purchases, {"purchases.quillmarch.example"}},
      {Group::signIn, {"accounts.google.com", "oauth2.googleapis.com"}},
      {Group::website,
       {"quillmarch.example", "www.quillmarch.example", "staging.quillmarch.example"}},
  };
  // A set drops duplicates while total counts every listed host, so the two differ as soon as
  // groups overlap. Here the groups add 4, 5, 1, 2 and 3, giving 15 on both sides.
  std::set<std::string> joined;
  std::size_t total = 0;
  for (const auto &c : cases) {
    EXPECT_EQ(ControlPlaneFloor::groupHosts(c.group), c.hosts) << static_cast<int>(c.group);
    joined.insert(c.hosts.begin(), c.hosts.end());
    total += c.hosts.size();
  }
  EXPECT_EQ(joined.size(), total) << "a host is in two groups";
  // Equality also catches a table entry whose group is not covered by the cases above.
  EXPECT_EQ(ControlPlaneFloor::staticFloor(), joined);
}

TEST(ControlPlaneFloor, StaticFloorHoldsLowerCaseBareHostsOfNoOtherPlatform) {
  for (const auto &host : ControlPlaneFloor::staticFloor()) {
    EXPECT_FALSE(host.empty());
    // The colon and slash in this list rule out a scheme, port or path, and the capitals rule out
    // mixed case.
    EXPECT_EQ(host.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ:/ "), std::string::npos) << host;
    EXPECT_EQ(host.find("apple"), std::string::npos) << host;
    EXPECT_EQ(host.find("itunes"), std::string::npos) << host;
  }
}

TEST(ControlPlaneFloor, BuiltInApiHostsFollowTheModeAndTheBuildsBaseURL) {
  const auto &floor = ControlPlaneFloor::staticFloor();
  const std::string prod = ControlPlaneFloor::builtInApiHost(DaemonMode::prod);
  const std::string dev = ControlPlaneFloor::builtInApiHost(DaemonMode::dev);
  EXPECT_NE(prod, dev);
  EXPECT_EQ(floor.count(prod), 1u);
  EXPECT_EQ(floor.count(dev), 1u);
  // The base URL in BuildSettings and the table's production host are separate constants; this
  // fails if one is changed without the other.
  EXPECT_EQ(Url::parse(std::string(BuildSettings::productionAPIBaseURL))->hostLowercased(), prod);
}

TEST(ControlPlaneFloor, NoBaseURLAndBuiltInBeaconsGiveExactlyTheStaticFloor) {
  for (DaemonMode mode : {DaemonMode(DaemonMode::prod), DaemonMode(DaemonMode::dev)}) {
    // With no base URL the mode's built-in API host is inserted, which the floor already holds.
    // The sets stay equal only while each built-in beacon's verdict host is in the table too.
    auto inputs =
        ControlPlaneFloor::inputs(std::nullopt, ControlPlaneFloor::beaconEndpoints(mode), mode);
    EXPECT_EQ(inputs.hosts, ControlPlaneFloor::staticFloor()) << mode.rawValue();
  }
}

TEST(ControlPlaneFloor, BeaconEnvironmentFollowsTheMode) {
  EXPECT_EQ(ControlPlaneFloor::beaconEnvironment(DaemonMode::dev), BeaconKeys::Env::staging);
  EXPECT_EQ(ControlPlaneFloor::beaconEnvironment(DaemonMode::prod), BeaconKeys::Env::production);
}

TEST(ControlPlaneFloor, ApiHostFromTheBaseURLOrTheBuiltInOne) {
  struct Case {
    std::optional<std::string> base;
    std::string expectedExtra; // "" when only the static floor is expected
  };
  // The first row loses its capitals, port and path. The rows with an empty extra fall back to the
  // production host, which adds nothing new.
  const Case cases[] = {
      {"https://API.Custom-Backend.test:8443/v1/", "api.custom-backend.test"},
      {"http://127.0.0.1:8080", "127.0.0.1"},
      {"not a url", ""},
      {"/tasks/blocking-state/", ""},
      {"", ""},
      {std::nullopt, ""},
  };
  for (const auto &c : cases) {
    auto hosts = ControlPlaneFloor::hosts(c.base, {}, DaemonMode::prod);
    // auto makes a copy here, so the insert below leaves the shared static set untouched.
    auto expected = ControlPlaneFloor::staticFloor();
    if (!c.expectedExtra.empty()) {
      expected.insert(c.expectedExtra);
    }
    EXPECT_EQ(hosts, expected) << c.base.value_or("<absent>");
  }
}

TEST(ControlPlaneFloor, BeaconURLsAddLowerCaseHostsAndSkipHostless) {
  // Only the first URL yields a host; the others do not parse or have none, and are skipped
  // without dropping the rest.
  auto hosts = ControlPlaneFloor::hosts(
      std::nullopt,
      {"https://Beacon.Other.TEST/v1/verdict", "/v1/verdict", "::::", "file:///v1/verdict"},
      DaemonMode::prod);
  auto expected = ControlPlaneFloor::staticFloor();
  expected.insert("beacon.other.test");
  EXPECT_EQ(hosts, expected);
}

} // namespace
} // namespace qm
