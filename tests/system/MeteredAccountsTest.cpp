// Metering across sign-ins and accounts against the real daemon, its metered
// site in the stand-in internet and the installed native host: a token
// changed and set back meters again, and a capability opens tunnels only for
// the account whose challenge it answered, on that challenge's connection,
// while that account is the one at the seat; and another account's browser
// ends none of the person's tabs by naming their label.

#include "base/files/Descriptor.h"
#include "support/CommandRun.h"
#include "support/FakeBackend.h"
#include "support/HostPipes.h"
#include "support/MeteredSiteDaemon.h"
#include "support/MeteredSiteSandbox.h"
#include "support/ProxyClient.h"
#include "support/SandboxedTest.h"
#include "support/SeatAccounts.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace qm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::MeteredSiteDaemon;

// A program of the system's own team, as the app is to the daemon, for the
// verbs the host does not relay.
const fs::path teamClient = "/usr/libexec/quillmarch/sievelark";
constexpr uid_t secondUid = 1002;
constexpr const char *target = MeteredSiteDaemon::target;
constexpr const char *openPath = "/tasks/auto-track/";
const std::string originalToken = "system-test-token";

using testing::devDaemon::log;

class MeteredAccountsTest : public testing::MeteredSiteSandbox {
protected:
  // The daemon with the person at the seat and a team program installed;
  // false when it did not come up.
  bool startDaemon() {
    if (!startSite(originalToken)) {
      return false;
    }
    // Beside the host, on the folder's fresh tmpfs.
    std::error_code error;
    fs::copy_file(QM_CONTROL_CLIENT_PATH, teamClient, error);
    fs::permissions(teamClient, fs::perms(0755), error);
    return !error;
  }

  // A capability minted for a challenge drawn on `connection`, asked again
  // while the session opens; empty when none came within `seconds`.
  static std::string challengeAndMint(testing::HostPipes &host, const files::Descriptor &connection,
                                      double seconds = 30) {
    std::string capability;
    testing::waitFor(seconds, [&] {
      const std::string nonce =
          testing::nonceOf(testing::sendForHead(connection.get(), testing::connectRequest(target)));
      capability = nonce.empty() ? std::string() : MeteredSiteDaemon::mint(host, nonce, 25);
      return !capability.empty();
    });
    return capability;
  }

  // The request as the team's program run by root sends it; its reply.
  static std::string asTeamProgram(const std::string &request) {
    return testing::runCommand({teamClient.string(), testing::devDaemon::socketPath, request})
        .output;
  }

  // A CONNECT with `capability` on `connection`: whether it drew a fresh
  // challenge.
  static bool challengedAgain(const files::Descriptor &connection, const std::string &capability) {
    return !testing::nonceOf(
                testing::sendForHead(connection.get(), testing::connectRequest(target, capability)))
                .empty();
  }

  std::size_t opensWith(const std::string &token) const {
    std::size_t count = 0;
    for (const auto &request : backend.requestsTo(openPath)) {
      count += request.header("Authorization") == "Token " + token ? 1 : 0;
    }
    return count;
  }

  // The daemon up and the person's browser showing the site, until its
  // session's OPEN reaches the backend with the original token.
  void meterTheSite() {
    ASSERT_TRUE(startDaemon()) << log();
    browser = MeteredSiteDaemon::browserOf(personUid);
    ASSERT_TRUE(browser) << log();
    MeteredSiteDaemon::showSite(*browser, "person-browser", 1);
    ASSERT_TRUE(testing::waitFor(20, [&] { return opensWith(originalToken) >= 1; })) << log();
  }

  bool pollsWith(const std::string &token, std::size_t atLeast) const {
    return testing::waitFor(20, [&] {
      std::size_t count = 0;
      for (const auto &request : backend.requestsTo(fakes::FakeBackend::blockingStatePath)) {
        count += request.header("Authorization") == "Token " + token ? 1 : 0;
      }
      return count >= atLeast;
    });
  }

  // The person's browser, once meterTheSite showed it the site.
  std::unique_ptr<testing::HostPipes> browser;
};

// Signing in with another account and back again, in each order a person
// might: every time the original account is back, the site opens and its
// OPEN reaches the backend with that account's token.
TEST_F(MeteredAccountsTest, ATokenChangedAndSetBackMetersTheSiteAgain) {
  if (!inside) {
    return;
  }
  ASSERT_NO_FATAL_FAILURE(meterTheSite());

  struct Change {
    const char *token;
    bool withDevice;
  };
  struct Round {
    std::vector<Change> changes;
    // The same token again leaves the open session open.
    bool opensAgain = true;
  };
  const std::vector<Round> rounds = {
      {{{"another-token", false}, {"system-test-token", false}}},
      {{{"another-token", true}, {"system-test-token", false}}},
      {{{"system-test-token", false}}, false},
      {{{"third-token", false}, {"another-token", false}, {"system-test-token", true}}},
  };
  int seq = 1;
  for (std::size_t round = 0; round < rounds.size(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (const auto &change : rounds[round].changes) {
      json request = {{"type", "set_auth_token"}, {"token", change.token}};
      if (change.withDevice) {
        request["device_id"] = "system-test-device";
      }
      const auto polls = backend.requestsTo(fakes::FakeBackend::blockingStatePath).size();
      ASSERT_EQ(asTeamProgram(request.dump()), "{\"ok\":true}\n") << log();
      // The poll that follows carries the token.
      ASSERT_TRUE(testing::waitFor(20, [&] {
        const auto all = backend.requestsTo(fakes::FakeBackend::blockingStatePath);
        return std::any_of(all.begin() + static_cast<std::ptrdiff_t>(std::min(polls, all.size())),
                           all.end(), [&](const auto &poll) {
                             return poll.header("Authorization") ==
                                    std::string("Token ") + change.token;
                           });
      })) << log();
    }
    // The extension's next report of the open tab, and a tab that asks for
    // a tunnel: the session opens with the original account's token.
    const std::size_t before = opensWith(originalToken);
    MeteredSiteDaemon::showSite(*browser, "person-browser", ++seq);
    std::string capability;
    {
      const files::Descriptor connection = testing::loopbackConnectionOf(personUid, site.proxyPort);
      ASSERT_TRUE(connection.valid());
      capability = challengeAndMint(*browser, connection);
    }
    EXPECT_NE(capability, "") << log();
    if (rounds[round].opensAgain) {
      EXPECT_TRUE(testing::waitFor(20, [&] { return opensWith(originalToken) > before; })) << log();
    }
  }
}

// Another account signs in with its own device, the daemon restarts as at a
// reboot, and the first token is set back: its device credential is found
// again, the browser gets its capability through the native host, and the
// session's OPEN reaches the backend with that token.
TEST_F(MeteredAccountsTest, ATokenSetBackAfterADaemonRestartMetersTheSiteAgain) {
  if (!inside) {
    return;
  }
  ASSERT_NO_FATAL_FAILURE(meterTheSite());

  const std::size_t polls = backend.requestsTo(fakes::FakeBackend::blockingStatePath).size();
  ASSERT_EQ(asTeamProgram(
                R"({"type":"set_auth_token","token":"another-token","device_id":"other-device"})"),
            "{\"ok\":true}\n")
      << log();
  ASSERT_EQ(
      asTeamProgram(R"({"type":"set_device_token","key":"other-key","device_id":"other-device"})"),
      "{\"ok\":true}\n")
      << log();
  ASSERT_TRUE(pollsWith("another-token", 1)) << log();
  ASSERT_GT(backend.requestsTo(fakes::FakeBackend::blockingStatePath).size(), polls);
  ASSERT_TRUE(site.restart()) << log();

  json request = {{"type", "set_auth_token"}, {"token", originalToken}};
  ASSERT_EQ(asTeamProgram(request.dump()), "{\"ok\":true}\n") << log();
  ASSERT_TRUE(pollsWith(originalToken, 2)) << log();
  const std::size_t before = opensWith(originalToken);
  MeteredSiteDaemon::showSite(*browser, "person-browser", 2);
  const files::Descriptor connection = testing::loopbackConnectionOf(personUid, site.proxyPort);
  ASSERT_TRUE(connection.valid());
  EXPECT_NE(challengeAndMint(*browser, connection), "") << log();
  EXPECT_TRUE(testing::waitFor(20, [&] { return opensWith(originalToken) > before; })) << log();
}

// uid 1000's capability opens a tunnel on the connection whose challenge it
// answered, and nowhere else: not on a connection of its own that drew no
// challenge, not on uid 1002's, and not once uid 1000 has switched away
// while its session stays open.
TEST_F(MeteredAccountsTest, ACapabilityOpensTunnelsOnlyForTheAccountWhoseChallengeItAnswered) {
  if (!inside) {
    return;
  }
  ASSERT_TRUE(startDaemon()) << log();
  seat.bringToFront(secondUid);
  seat.bringToFront(personUid);
  const auto browser = MeteredSiteDaemon::browserOf(personUid);
  ASSERT_TRUE(browser) << log();
  MeteredSiteDaemon::showSite(*browser, "person-browser", 1);
  files::Descriptor challenged = testing::loopbackConnectionOf(personUid, site.proxyPort);
  ASSERT_TRUE(challenged.valid());
  const std::string capability = challengeAndMint(*browser, challenged);
  ASSERT_NE(capability, "") << log();

  {
    const files::Descriptor unchallenged = testing::loopbackConnectionOf(personUid, site.proxyPort);
    const files::Descriptor othersConnection =
        testing::loopbackConnectionOf(secondUid, site.proxyPort);
    EXPECT_TRUE(challengedAgain(unchallenged, capability)) << log();
    EXPECT_TRUE(challengedAgain(othersConnection, capability)) << log();
  }

  // Its own connection still gets the tunnel: the refusals spent nothing.
  EXPECT_EQ(testing::sendForHead(challenged.get(), testing::connectRequest(target, capability)),
            "HTTP/1.1 200 Connection Established\r\n\r\n")
      << log();
  (void)::send(challenged.get(), "through", 7, MSG_NOSIGNAL);
  EXPECT_EQ(testing::readBytes(challenged.get(), 7), "through");
  challenged.reset();

  // Minted while uid 1000 was in front, presented once uid 1002 is.
  const files::Descriptor beforeSwitch = testing::loopbackConnectionOf(personUid, site.proxyPort);
  const std::string minted = challengeAndMint(*browser, beforeSwitch);
  ASSERT_NE(minted, "") << log();
  seat.bringToFront(secondUid);
  EXPECT_TRUE(challengedAgain(beforeSwitch, minted)) << log();
}

// While the person has the site open in a tab labelled "tab-1", another
// account at the seat comes to the front and its browser reports a tab of
// the same label with nothing open, under a higher number, and its host
// ends with that tab's goodbye: both are that account's own. The person's
// tunnel keeps passing bytes, its session is never closed, and its own next
// report of the tab is taken (it mints again) once it is back in front.
TEST_F(MeteredAccountsTest, AnotherAccountsReportsUnderTheSameLabelEndNoneOfThePersonsTabs) {
  if (!inside) {
    return;
  }
  ASSERT_TRUE(startDaemon()) << log();
  seat.bringToFront(secondUid);
  seat.bringToFront(personUid);
  const auto personsBrowser = MeteredSiteDaemon::browserOf(personUid);
  ASSERT_TRUE(personsBrowser) << log();
  MeteredSiteDaemon::showSite(*personsBrowser, "tab-1", 1);
  const files::Descriptor tunnel = testing::loopbackConnectionOf(personUid, site.proxyPort);
  ASSERT_TRUE(tunnel.valid());
  const std::string capability = challengeAndMint(*personsBrowser, tunnel);
  ASSERT_NE(capability, "") << log();
  ASSERT_EQ(testing::sendForHead(tunnel.get(), testing::connectRequest(target, capability)),
            "HTTP/1.1 200 Connection Established\r\n\r\n")
      << log();

  seat.bringToFront(secondUid);
  {
    const auto othersBrowser = MeteredSiteDaemon::browserOf(secondUid);
    ASSERT_TRUE(othersBrowser) << log();
    othersBrowser->send({{"type", "metered_open_set"},
                         {"parents", json::array()},
                         {"seq", 99},
                         {"instance", "tab-1"}});
    othersBrowser->closeInput();
    ASSERT_TRUE(othersBrowser->exitWithin(20)) << log();
  }
  ASSERT_TRUE(testing::devDaemon::logShows("metered_sensor_gone: armed maxSeq 99 (instance=tab-1)"))
      << log();

  seat.bringToFront(personUid);
  MeteredSiteDaemon::showSite(*personsBrowser, "tab-1", 2);
  {
    const files::Descriptor again = testing::loopbackConnectionOf(personUid, site.proxyPort);
    ASSERT_TRUE(again.valid());
    EXPECT_NE(challengeAndMint(*personsBrowser, again), "") << log();
  }
  // Its grant is logged after whatever the report made the records say.
  const auto grants = [] {
    const std::string text = log();
    std::size_t count = 0;
    for (auto at = text.find("granted host"); at != std::string::npos;
         at = text.find("granted host", at + 1)) {
      ++count;
    }
    return count;
  };
  EXPECT_TRUE(testing::waitFor(5, [&] { return grants() >= 2; })) << log();
  EXPECT_FALSE(testing::devDaemon::logHas("stale seq 2")) << log();
  (void)::send(tunnel.get(), "through", 7, MSG_NOSIGNAL);
  EXPECT_EQ(testing::readBytes(tunnel.get(), 7), "through") << log();
  EXPECT_TRUE(backend.requestsTo("/tasks/auto-track/close/").empty()) << log();
}

} // namespace
} // namespace qm
