// Metering across sign-ins and accounts against the real daemon, its metered
// site in the stand-in internet and the installed native host: a token
// changed and set back meters again, and a capability opens tunnels only for
// the account whose challenge it answered, on that challenge's connection,
// while that account is the one at the seat.

#include "MeteredSiteDaemon.h"
#include "base/files/Descriptor.h"
#include "support/CommandRun.h"
#include "support/FakeBackend.h"
#include "support/HostPipes.h"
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
constexpr uid_t personUid = 1000;
constexpr uid_t secondUid = 1002;
constexpr const char *target = MeteredSiteDaemon::target;
constexpr const char *openPath = "/tasks/auto-track/";
const std::string originalToken = "system-test-token";

std::string log() { return MeteredSiteDaemon::log(); }

class MeteredAccountsTest : public ::testing::Test {
protected:
  // The daemon with the person at the seat and a team program installed;
  // false when it did not come up.
  bool startDaemon() {
    seat.bringToFront(personUid);
    if (!site.start(originalToken)) {
      return false;
    }
    // Beside the host, on the folder's fresh tmpfs.
    std::error_code error;
    fs::copy_file(QM_CONTROL_CLIENT_PATH, teamClient, error);
    fs::permissions(teamClient, fs::perms(0755), error);
    return !error;
  }

  // The browser of `uid`, through the installed host; none when the host
  // did not start.
  static std::unique_ptr<testing::HostPipes> browserOf(uid_t uid) {
    auto host = std::make_unique<testing::HostPipes>(
        testing::asAccount(uid, {MeteredSiteDaemon::installedHost}));
    return host->nextFrame(10) ? std::move(host) : nullptr;
  }

  // The browser's extension reports the site open in a tab.
  static void showSite(testing::HostPipes &host, const std::string &instance, int seq) {
    host.send({{"type", "metered_open_set"},
               {"parents", {MeteredSiteDaemon::domain}},
               {"seq", seq},
               {"instance", instance},
               {"query_ok", true}});
  }

  // The capability the host mints for `nonce`; empty when denied.
  static std::string mint(testing::HostPipes &host, const std::string &nonce) {
    host.send({{"type", "mint_capability"}, {"request_id", 1}, {"nonce", nonce}, {"dest", target}});
    const auto result = host.nextOfType("mint_capability_result", 25);
    return result && result->value("ok", false) ? (*result)["capability"].get<std::string>()
                                                : std::string();
  }

  // A capability minted for a challenge drawn on `fd`, asked again while
  // the session opens; empty when none came within `seconds`.
  static std::string challengeAndMint(testing::HostPipes &host, int fd, double seconds = 30) {
    std::string capability;
    testing::waitFor(seconds, [&] {
      const std::string nonce =
          testing::nonceOf(testing::sendForHead(fd, testing::connectRequest(target)));
      capability = nonce.empty() ? std::string() : mint(host, nonce);
      return !capability.empty();
    });
    return capability;
  }

  // The request as the team's program run by root sends it; its reply.
  static std::string asTeamProgram(const std::string &request) {
    return testing::runCommand({teamClient.string(), MeteredSiteDaemon::socketPath, request})
        .output;
  }

  // A CONNECT with `capability` on `fd`: whether it drew a fresh challenge.
  static bool challengedAgain(int fd, const std::string &capability) {
    return !testing::nonceOf(testing::sendForHead(fd, testing::connectRequest(target, capability)))
                .empty();
  }

  std::size_t opensWith(const std::string &token) const {
    std::size_t count = 0;
    for (const auto &request : backend.requestsTo(openPath)) {
      count += request.header("Authorization") == "Token " + token ? 1 : 0;
    }
    return count;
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

  testing::SeatSessions seat;
  MeteredSiteDaemon site;
  fakes::FakeBackend &backend = site.backend;
};

// Signing in with another account and back again, in each order a person
// might: every time the original account is back, the site opens and its
// OPEN reaches the backend with that account's token.
TEST_F(MeteredAccountsTest, ATokenChangedAndSetBackMetersTheSiteAgain) {
  bool inside = false;
  testing::enterSandbox(inside, "QM_METERED_ACCOUNTS_TOKEN_TEST_INNER", QM_SANDBOX_SCRIPT);
  if (!inside) {
    return;
  }
  ASSERT_TRUE(startDaemon()) << log();
  const auto browser = browserOf(personUid);
  ASSERT_TRUE(browser) << log();
  showSite(*browser, "person-browser", 1);
  ASSERT_TRUE(testing::waitFor(20, [&] { return opensWith(originalToken) >= 1; })) << log();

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
    showSite(*browser, "person-browser", ++seq);
    files::Descriptor connection = testing::loopbackConnectionOf(personUid, site.proxyPort);
    ASSERT_TRUE(connection);
    const std::string capability = challengeAndMint(*browser, connection.get());
    connection.reset();
    EXPECT_NE(capability, "") << log();
    if (rounds[round].opensAgain) {
      EXPECT_TRUE(testing::waitFor(20, [&] { return opensWith(originalToken) > before; })) << log();
    }
  }
}

// uid 1000's capability opens a tunnel on the connection whose challenge it
// answered, and nowhere else: not on a connection of its own that drew no
// challenge, not on uid 1002's, and not once uid 1000 has switched away
// while its session stays open.
TEST_F(MeteredAccountsTest, ACapabilityOpensTunnelsOnlyForTheAccountWhoseChallengeItAnswered) {
  bool inside = false;
  testing::enterSandbox(inside, "QM_METERED_ACCOUNTS_CAPABILITY_TEST_INNER", QM_SANDBOX_SCRIPT);
  if (!inside) {
    return;
  }
  ASSERT_TRUE(startDaemon()) << log();
  seat.bringToFront(secondUid);
  seat.bringToFront(personUid);
  const auto browser = browserOf(personUid);
  ASSERT_TRUE(browser) << log();
  showSite(*browser, "person-browser", 1);
  files::Descriptor challenged = testing::loopbackConnectionOf(personUid, site.proxyPort);
  ASSERT_TRUE(challenged);
  const std::string capability = challengeAndMint(*browser, challenged.get());
  ASSERT_NE(capability, "") << log();

  files::Descriptor unchallenged = testing::loopbackConnectionOf(personUid, site.proxyPort);
  files::Descriptor othersConnection = testing::loopbackConnectionOf(secondUid, site.proxyPort);
  EXPECT_TRUE(challengedAgain(unchallenged.get(), capability)) << log();
  EXPECT_TRUE(challengedAgain(othersConnection.get(), capability)) << log();
  unchallenged.reset();
  othersConnection.reset();

  // Its own connection still gets the tunnel: the refusals spent nothing.
  EXPECT_EQ(testing::sendForHead(challenged.get(), testing::connectRequest(target, capability)),
            "HTTP/1.1 200 Connection Established\r\n\r\n")
      << log();
  (void)::send(challenged.get(), "through", 7, MSG_NOSIGNAL);
  EXPECT_EQ(testing::readBytes(challenged.get(), 7), "through");
  challenged.reset();

  // Minted while uid 1000 was in front, presented once uid 1002 is.
  files::Descriptor beforeSwitch = testing::loopbackConnectionOf(personUid, site.proxyPort);
  const std::string minted = challengeAndMint(*browser, beforeSwitch.get());
  ASSERT_NE(minted, "") << log();
  seat.bringToFront(secondUid);
  EXPECT_TRUE(challengedAgain(beforeSwitch.get(), minted)) << log();
  beforeSwitch.reset();
}

} // namespace
} // namespace qm
