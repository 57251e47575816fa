// The status verb as the server serves it: to whom, with whose filter
// health, and what a refused poll is still told.
#include "daemon/control/DaemonServerTestFixture.h"
#include "daemon/control/StatusReplyTestFixture.h"

#include <atomic>
#include <gtest/gtest.h>
#include <string>

namespace qm {
namespace {

using testing::appPeer;
using testing::DaemonServerFixture;
using testing::devAppPeer;
using testing::nativeHostPeer;
using testing::teamPeer;
using testing::unauthorized;
using testing::unsignedPeer;

// Each test starts a server in a fixture and sends get_status through exchange as a chosen peer
// and, in the last test, a chosen uid. The tier that peer passes decides between a full status, a
// bare refusal and a refusal that still carries the removal. The tests then read the reply, or the
// sightings the server recorded on the way. State builds up inside one server: sightings, the last
// accepted filter health and the removal number carry over from request to request, so the order
// of the exchanges matters.
TEST(DaemonServerTest, StatusRequestsOfTheInstalledAppAreRecordedAsSightings) {
  DaemonServerFixture f;
  auto sightings = std::make_shared<AppPeerSightings>();
  std::atomic<double> now{1000};
  f.server->recordAppPeerSightings(
      {sightings,
       [](const platform::PeerCredentials::Peer &peer) -> std::optional<std::string> {
         // Built from the pid, so the path expected below also proves which peer was recorded.
         return "/proc/" + std::to_string(peer.pid) + "/exe";
       },
       [&] { return now.load(); }});
  ASSERT_TRUE(f.server->start());
  const std::string status = R"({"type":"get_status"})"
                             "\n";

  // Other peers, and other verbs of the app, leave no sighting.
  f.exchange(teamPeer, status);
  f.exchange(nativeHostPeer, status);
  f.exchange(unsignedPeer, status);
  f.exchange(0, status);
  f.exchange(appPeer, R"({"type":"force_sync"})"
                      "\n");
  EXPECT_EQ(sightings->recent(now), std::nullopt);

  now = 1020;
  f.exchange(appPeer, status);
  EXPECT_EQ(sightings->recent(now), (AppPeerSightings::Sighting{"/proc/13/exe", 1020}));
  EXPECT_EQ(sightings->verifiedPeer(), "13.1");

  // The app of the other run mode is not this daemon's app.
  now = 1040;
  f.exchange(devAppPeer, status);
  // Still stamped 1020, not 1040: the refused sighting neither replaced the earlier one nor
  // renewed its time.
  EXPECT_EQ(sightings->recent(now), (AppPeerSightings::Sighting{"/proc/13/exe", 1020}));
}

TEST(DaemonServerTest, StatusIsServedToTheTeamAndOnlyTheAppsFilterHealthIsTrusted) {
  testing::StatusReplyFixture status;
  const std::uint64_t now = status.monoNanos;
  // Observed one second before now, in nanoseconds, which the accepted reply turns into an
  // observed_ago_ms of 1000.
  const std::string report = json::compact(json::Json{{"schema", 1},
                                                      {"state", "off"},
                                                      {"observed_at_ns", now - 1'000'000'000},
                                                      {"sent_at_ns", now}});
  DaemonServerFixture f(DaemonServer::Options{}, status.reply);
  ASSERT_TRUE(f.server->start());
  const auto ask = [&](int peer, const std::string &request) {
    const auto reply = json::parse(f.exchange(peer, request + "\n"));
    return reply ? *reply : json::Json();
  };
  const auto refused = ask(unsignedPeer, R"({"type":"get_status"})");
  EXPECT_EQ(refused["error"], "unauthorized");
  EXPECT_FALSE(refused.contains("daemon_version"));
  const auto plain = ask(nativeHostPeer, R"({"type":"get_status","host_boot_id":"H1"})");
  EXPECT_EQ(plain["daemon_version"], "1.1.0");
  EXPECT_FALSE(plain.contains("filter_health_result"));

  const std::string withReport = R"({"type":"get_status","filter_health":)" + report + "}";
  // Sent before the app's report, while no filter health has been accepted, so a filter_health in
  // this reply could only come from the team peer's own report.
  const auto fromTeam = ask(teamPeer, withReport);
  EXPECT_EQ(fromTeam["filter_health_result"], "untrusted");
  EXPECT_FALSE(fromTeam.contains("filter_health"));
  const auto fromApp = ask(appPeer, withReport);
  EXPECT_EQ(fromApp["filter_health_result"], "accepted");
  EXPECT_EQ(fromApp["filter_health"], (json::Json{{"state", "off"}, {"observed_ago_ms", 1000}}));
  // The same report again carries the same times, so it is not newer than the one accepted and is
  // ignored.
  EXPECT_EQ(ask(appPeer, withReport)["filter_health_result"], "ignored: older");
  EXPECT_EQ(ask(appPeer, R"({"type":"get_status","filter_health":"on"})")["filter_health_result"],
            "rejected: schema");
  // Each reply took the next removal number, the refused one's too.
  EXPECT_EQ(refused["removal"]["seq"], 1);
  // Refused, plain, team and app took 1, 2, 3 and 4; the two later polls come after this reply.
  EXPECT_EQ(fromApp["removal"]["seq"], 4);
}

// A person's app moved away while it runs is refused its status, but told
// what the daemon does about the removal, without the account or the action
// it names; another account's program, or any other verb, is told nothing.
TEST(DaemonServerTest, ARefusedPollOfAPersonIsToldTheRemovalWithoutItsAccountOrAction) {
  testing::StatusReplyFixture status;
  status.removal.state = RemovalAppStatus::State::pending;
  status.removal.origin = "app_missing";
  status.removal.expiresAt = 1'800'000'000;
  status.removal.actionId = 7;
  status.removal.account = "42";
  // Set so that the check below can show a refused poll leaves it out.
  status.removal.queueError = "network";
  DaemonServerFixture f(DaemonServer::Options{}, status.reply);
  ASSERT_TRUE(f.server->start());
  struct Case {
    std::uint32_t uid;
    bool told;
  };
  const Case cases[] = {{0, true}, {testing::consoleUser, true}, {testing::consoleUser + 1, false}};
  for (const auto &c : cases) {
    f.credentials->uid = c.uid;
    // The refusal must read the same with or without a report, since a report adds the app's check
    // before the team's.
    for (const char *request :
         {R"({"type":"get_status"})", R"({"type":"get_status","filter_health":{}})"}) {
      const auto reply = json::parse(f.exchange(unsignedPeer, std::string(request) + "\n"));
      ASSERT_TRUE(reply && reply->is_object()) << c.uid;
      EXPECT_EQ((*reply)["error"], "unauthorized") << c.uid;
      if (!c.told) {
        EXPECT_FALSE(reply->contains("removal")) << c.uid;
        // Skips only the removal checks; the other request and the token verb below still run for
        // this uid.
        continue;
      }
      const auto &removal = (*reply)["removal"];
      EXPECT_EQ(removal["state"], "pending") << c.uid;
      EXPECT_EQ(removal["origin"], "app_missing");
      EXPECT_EQ(removal["expires_at"], 1'800'000'000);
      // The status holds 7 and "42", so null here shows they were withheld and not merely unset.
      EXPECT_TRUE(removal["action_id"].is_null());
      EXPECT_TRUE(removal["account"].is_null());
      EXPECT_FALSE(removal.contains("queue_error"));
      EXPECT_EQ(removal["launch"], "launch-1");
    }
    // Compared as whole bytes: even root and the console user, told of the removal above, get the
    // bare error for another verb.
    EXPECT_EQ(f.exchange(unsignedPeer, R"({"type":"set_auth_token","token":"t"})"
                                       "\n"),
              unauthorized)
        << c.uid;
  }
}

} // namespace
} // namespace qm
