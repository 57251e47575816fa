/*
 * Pins the JSON a status poll gets, from the engine state down to the written bytes. A test builds
 * a fixture, changes its public fields and asks the StatusReply for a reply, either as an object
 * through statusResponse or as the written line through serve, which also takes a filter-health
 * report. The reply object remembers things between calls, such as the last removal number, the
 * keys already logged and the ledger, so the order of calls within a test matters. A loop whose
 * cases need a clean start builds its fixture inside the body.
 */
#include "daemon/control/StatusReplyTestFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qm {
namespace {

using json::Json;
using testing::StatusReplyFixture;
using Trust = StatusReply::FilterHealthReport::Trust;

// The seven policy lists and the stop holds, which are emptied together. The two session lists are
// not among them, since open sessions are still served while the policy is masked.
const char *const maskedLists[] = {"blocked_domains",    "blocked_ips",     "blocked_apps",
                                   "auto_track_domains", "auto_track_apps", "metered_ip_prefixes",
                                   "metered_domains",    "stopped_domains"};

// Compares the whole object, so a key that is added, dropped or renamed fails here just as a wrong
// value does.
TEST(StatusReplyTest, EveryKeyOfASeededEngine) {
  StatusReplyFixture f;
  f.seed();
  // Order and filtering show in the lists: web sessions are seeded as b, a and a closed 0.example
  // and served as a, b. Holds are seeded as z, y and served as y, z, and z, which has no recorded
  // cause, is served as "stop".
  const Json expected = Json::parse(R"({
    "should_block": true, "calendar_blocking": false, "energy": 12.25,
    "web_blocking_enabled": true,
    "blocked_domains": ["blocked.example"], "blocked_ips": ["192.0.2.1"],
    "blocked_apps": ["com.blocked"], "auto_track_domains": ["tracked.example"],
    "auto_track_apps": ["com.tracked"],
    "auth_token": "token-A", "api_base_url": "https://api.test", "last_sync": 1749999990.5,
    "notify_macos_low_lp": false, "notify_macos_no_lp": true, "notify_macos_high_lp": false,
    "notify_macos_auto_track_start": true, "notify_macos_auto_track_stop": true,
    "notify_macos_app_blocked": true, "low_lp_threshold": 2.0, "high_lp_threshold": 10.0,
    "auth_token_invalid": false,
    "removal": {"state": "none", "origin": null, "expires_at": null, "action_id": null,
                "requesting": false, "account": null, "launch": "launch-1", "launch_order": 77,
                "seq": 1},
    "has_device_token": true, "account_deleted_at": null, "metered_proxy_port": 4321,
    "metered_ip_prefixes": ["198.51.100.0/24"], "metered_domains": ["metered.example"],
    "auto_track_sessions": [{"bundle_id": "com.open", "session_id": "s-open",
                             "budget_end_epoch": 1750000600}],
    "web_auto_track_sessions": [{"domain": "a.example", "session_id": "w-a"},
                                {"domain": "b.example", "session_id": "w-b"}],
    "web_metering_owner": "daemon",
    "block_reason": "focus", "active_task_title": "Write", "active_task_earn_rate": 1.5,
    "lease_boot_session_uuid": "boot-uuid", "lease_until_uptime_ns": 123000000000,
    "beacon_release": {"active": false, "since": 100, "lease_until": 200, "reason": null},
    "pending_reminders": [{"event_id": 7, "task_id": "t-1", "kind": "fire", "title": "Write",
                           "notification_title": "Now", "body": "Go"}],
    "daemon_version": "1.1.0",
    "stopped_domains": [{"domain": "y.example", "hold": "hold-y", "cause": "depletion"},
                        {"domain": "z.example", "hold": "hold-z", "cause": "stop"}],
    "pending_app_rejections": [{"event_id": "rej-1", "app": "com.blocked",
                                "reason": "always_blocked", "kind": "rejected_open"}],
    "pending_task_resumes": [{"event_id": "res-1", "task_id": "t-2", "task_title": "Read",
                              "closing_session_id": null}],
    "pending_depletions": [{"event_id": "dep-1",
                            "targets": [{"target": "com.tracked", "kind": "app"}],
                            "closing_session_ids": ["s-open"]}],
    "pending_local_alerts": [{"alert_id": 3, "kind": "nudge", "notification_title": "Hi",
                              "body": "Hello", "sound_prefix": "", "expires_in_seconds": 40}]
  })");
  // 1000 is the account in the seeded rejection, so this viewer is told of it.
  Json reply = f.reply->statusResponse(1000);
  // The fixture does not supply the boot id, so only its type and length are checked, and it is
  // erased before the comparison. The assertion stops the test before get would be asked for a
  // string that is not there.
  ASSERT_TRUE(reply["daemon_boot_id"].is_string());
  EXPECT_EQ(reply["daemon_boot_id"].get<std::string>().size(), 8u);
  reply.erase("daemon_boot_id");
  EXPECT_EQ(reply, expected) << reply.dump(2);
  EXPECT_FALSE(reply.contains("filter_health"));
  // Told to the account whose process was killed; no other hears of it.
  EXPECT_EQ(f.reply->statusResponse(1002)["pending_app_rejections"], Json::array());
  EXPECT_EQ(f.reply->statusResponse()["pending_app_rejections"], Json::array());
}

TEST(StatusReplyTest, TheWrittenLineIsTheReplyAndFollowsAChangedPolicy) {
  StatusReplyFixture f;
  f.seed();
  for (int round = 0; round < 2; ++round) {
    const auto served = f.reply->serve(Json{{"type", "get_status"}}, {});
    ASSERT_EQ(served.line().back(), '\n');
    Json written = *json::parse(served.line());
    Json built = f.reply->statusResponse();
    // Both calls in a round take a removal number: serve gets 1 and statusResponse 2, then 3 and
    // 4. The removal objects therefore differ within each pair and are dropped before comparing.
    EXPECT_EQ(written["removal"]["seq"], 2 * round + 1);
    written.erase("removal");
    built.erase("removal");
    EXPECT_EQ(written, built);
    // The changed state makes the fixture share a new pointer, so list text kept for the old one
    // no longer applies. Without this step the second round could not tell fresh text from kept
    // text.
    f.state.blockedDomains.push_back("later.example");
  }
  // Without the person the line withholds the token; the reply as built
  // (the ledger's) keeps it.
  const auto withheld = f.reply->serve(Json{{"type", "get_status"}}, {}, false);
  const Json line = *json::parse(withheld.line());
  EXPECT_EQ(line["auth_token"], nullptr);
  EXPECT_EQ(line["credentials"], "unauthorized");
  EXPECT_EQ(withheld.status["auth_token"], "token-A");
  EXPECT_FALSE(withheld.status.contains("credentials"));
  // The release is part of the snapshot, not of the state, so the shared state pointer is the same
  // as for the serve before. The full list text kept for that pointer must still not be written:
  // masking has to win over reuse.
  f.snapshot.beaconRelease.active = true;
  EXPECT_EQ((*json::parse(f.reply->serve(Json::object(), {}).line()))["blocked_domains"],
            Json::array());
}

// The lists are written as text of their own: the bytes are the JSON
// writer's, names that need escaping or replacing included.
TEST(StatusReplyTest, TheWrittenListsAreTheWritersBytes) {
  StatusReplyFixture f;
  f.seed();
  // A quote, a backslash, a control character, a valid two-byte UTF-8 character and a byte that is
  // not valid UTF-8. The dot after each hex escape ends it; a hex digit in its place would be read
  // as part of the escape.
  f.state.blockedDomains = {"plain.example",   "quote\".example",     "back\\slash",
                            "ctl\x01.example", "caf\xc3\xa9.example", "bad\xff.example"};
  f.state.resolvedIPs = {"192.0.2.1", "tab\there"};
  const std::string line = f.reply->serve(Json{{"type", "get_status"}}, {}).line();
  for (const auto &[key, list] : {std::pair{"blocked_domains", f.state.blockedDomains},
                                  std::pair{"blocked_ips", f.state.resolvedIPs}}) {
    // Searches the raw line instead of parsing it, since parsing would hide a different but
    // equivalent escaping. The leading comma belongs to the list's text, so a list has to follow
    // some other member of the object.
    const std::string member = std::string(",\"") + key + "\":" + json::compact(Json(list));
    EXPECT_NE(line.find(member), std::string::npos) << key << " in " << line;
  }
}

// Each cause is tried alone on an engine that is seeded as blocking, so a false "should_block" and
// the empty lists can only come from the masking.
TEST(StatusReplyTest, DeletionAndTheOutageReleaseMaskThePolicy) {
  struct Case {
    const char *name;
    bool deleted;
    bool released;
  };
  for (const Case c : {Case{"deleted", true, false}, Case{"outage release", false, true}}) {
    SCOPED_TRACE(c.name);
    StatusReplyFixture f;
    f.seed();
    // With the fixture's default of true the owner is reported for an ordinary account too, as the
    // tests of seeded and unset values show.
    f.syncedWebConfig = false;
    if (c.deleted) {
      f.state.accountDeletedAt = 1'749'000'000;
    }
    f.snapshot.beaconRelease.active = c.released;
    const Json reply = f.reply->statusResponse();
    EXPECT_EQ(reply["should_block"], false);
    for (const char *key : maskedLists) {
      EXPECT_EQ(reply[key], Json::array()) << key;
    }
    // Open sessions are still listed.
    EXPECT_EQ(reply["auto_track_sessions"].size(), 1u);
    EXPECT_EQ(reply["web_auto_track_sessions"].size(), 2u);
    // A deleted account loses its token in the reply although the state still holds "token-A". The
    // outage release masks the policy only and leaves the credentials as they were.
    EXPECT_EQ(reply["auth_token"], c.deleted ? Json(nullptr) : Json("token-A"));
    EXPECT_EQ(reply["has_device_token"], !c.deleted);
    // Before any web configuration: present only for a deleted account.
    EXPECT_EQ(reply.contains("web_metering_owner"), c.deleted);
    if (c.deleted) {
      // The seeded snapshot says "daemon", so deletion overrides a recorded owner and does not
      // merely fill in a missing one.
      EXPECT_EQ(reply["web_metering_owner"], "extension");
      EXPECT_EQ(reply["account_deleted_at"], 1'749'000'000);
    }
  }
}

TEST(StatusReplyTest, UnsetValuesTakeTheirDefaults) {
  StatusReplyFixture f;
  f.state.authToken.reset();
  // The seeded test covers the unset value, which is served as false; here a set value must come
  // through.
  f.snapshot.calendarBlocking = true;
  Json reply = f.reply->statusResponse();
  EXPECT_EQ(reply["calendar_blocking"], true);
  EXPECT_EQ(reply["notify_macos_app_blocked"], true);
  EXPECT_EQ(reply["web_metering_owner"], "extension"); // synced, no owner recorded
  EXPECT_EQ(reply["metered_proxy_port"], nullptr);
  EXPECT_EQ(reply["metered_domains"], Json::array());
  EXPECT_EQ(reply["web_auto_track_sessions"], Json::array());
  EXPECT_EQ(reply["stopped_domains"], Json::array());
  EXPECT_EQ(reply["has_device_token"], false);
  EXPECT_EQ(reply["block_reason"], nullptr);
  // Without a lease these two keys are left out, unlike the proxy port above, which is served as
  // null.
  EXPECT_FALSE(reply.contains("lease_boot_session_uuid"));
  EXPECT_FALSE(reply.contains("lease_until_uptime_ns"));
  // Each status takes the next removal number.
  EXPECT_EQ(reply["removal"]["seq"], 1);
  EXPECT_EQ(f.reply->statusResponse()["removal"]["seq"], 2);
}

// NaN energy becomes 0 and an infinite one the largest double of the same sign, while an infinite
// threshold falls back to 10.
TEST(StatusReplyTest, ANonFiniteNumberIsServedAsAFiniteOneAndLoggedOnce) {
  struct Case {
    double energy;
    double servedEnergy;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const double max = std::numeric_limits<double>::max();
  for (const Case c : {Case{std::nan(""), 0}, Case{inf, max}, Case{-inf, -max}}) {
    StatusReplyFixture f;
    f.snapshot.energy = c.energy;
    f.state.highLpThreshold = inf;
    for (int i = 0; i < 2; ++i) {
      // Goes through text and back because JSON has no notation for NaN or infinity, so a bad
      // value would show only once written.
      const Json reparsed = Json::parse(json::compact(f.reply->statusResponse()));
      EXPECT_EQ(reparsed["energy"], c.servedEnergy);
      EXPECT_EQ(reparsed["high_lp_threshold"], 10.0);
    }
    // Two keys over two polls give two lines, not four. A fresh fixture for each case is what lets
    // the energy line appear again.
    ASSERT_EQ(f.lines.size(), 2u);
    EXPECT_EQ(f.lines[0].rfind("status: energy is not a finite number; served as ", 0), 0u);
    EXPECT_EQ(f.lines[1],
              "status: high_lp_threshold is not a finite number; served as 10.0 (logged once)");
  }
}

TEST(StatusReplyTest, FilterHealthReportsGetTheirOutcome) {
  StatusReplyFixture f;
  const std::uint64_t now = f.monoNanos;
  // Observed 2 s and sent 1 s before the fixture's clock, which stands still for the whole test.
  const Json report{{"schema", 1},
                    {"state", "on"},
                    {"observed_at_ns", now - 2'000'000'000},
                    {"sent_at_ns", now - 1'000'000'000}};
  Json future = report;
  future["sent_at_ns"] = now + 2'000'000'000;
  struct Case {
    Trust trust;
    Json value;
    std::optional<std::string> result;
    bool served;
  };
  // The rows run in order against one store. Sending the same report twice is "ignored: older" and
  // keeps the held one, and an untrusted report leaves it alone too. A rejected report clears it,
  // which is why the last row is accepted again.
  const Case cases[] = {
      {Trust::none, report, std::nullopt, false},
      {Trust::untrusted, report, "untrusted", false},
      {Trust::trusted, report, "accepted", true},
      {Trust::trusted, report, "ignored: older", true},
      {Trust::untrusted, report, "untrusted", true},
      {Trust::trusted, Json(nullptr), "rejected: schema", false},
      {Trust::trusted, future, "rejected: sent_at_ns is in the future", false},
      {Trust::trusted, report, "accepted", true},
  };
  for (const auto &c : cases) {
    const auto served = f.reply->serve(Json{{"type", "get_status"}}, {c.trust, c.value});
    const Json written = *json::parse(served.line());
    if (c.result) {
      EXPECT_EQ(written["filter_health_result"], *c.result);
    } else {
      EXPECT_FALSE(written.contains("filter_health_result"));
    }
    EXPECT_FALSE(served.status.contains("filter_health_result"));
    // The same reply already shows an accepted report.
    EXPECT_EQ(written.contains("filter_health"), c.served) << served.line();
  }
  // The age counts from the observation, not the sending: 2'000'000'000 ns is 2000 ms.
  EXPECT_EQ(f.reply->statusResponse()["filter_health"],
            (Json{{"state", "on"}, {"observed_ago_ms", 2000}}));
  // Two rows were untrusted, yet there is one line, and the other outcomes log nothing.
  EXPECT_EQ(f.lines, std::vector<std::string>{"filter_health: dropped from a peer that is not "
                                              "the app (logged once per daemon boot)"});
}

TEST(StatusReplyTest, TheLedgerLearnsOfWrittenRepliesOnceSet) {
  StatusReplyFixture f;
  f.state.accountDeletedAt = 1; // a lenient frame
  const Json request{{"type", "get_status"}, {"host_boot_id", "HOST"}, {"host_pid", 9}};
  auto served = f.reply->serve(request, {});
  EXPECT_EQ(f.lines, std::vector<std::string>{"native host: boot=HOST pid=9 live_hosts=1"});
  f.reply->noteWritten(request, served.status, std::nullopt); // no ledger yet: nothing

  auto ledger = std::make_shared<LenientServeLedger>();
  f.reply->setLenientServes(ledger);
  f.elapsed = 100;
  f.reply->markListening();
  f.state.accountDeletedAt.reset(); // blocking again
  f.state.blockedDomains.assign(1000, "blocked.example");
  served = f.reply->serve(request, {});
  // A large list is not copied for the ledger on every poll.
  EXPECT_EQ(served.status["blocked_domains"], Json::array({"blocked.example"}));
  f.reply->noteWritten(request, served.status, std::nullopt);
  // False for two reasons: the lenient reply above was noted before any ledger was set, and the
  // one just noted was blocking.
  EXPECT_FALSE(ledger->hasEvidence(f.wall, 106));
  f.state.accountDeletedAt = 1;
  served = f.reply->serve(request, {});
  f.reply->noteWritten(request, served.status, std::nullopt);
  EXPECT_TRUE(ledger->hasEvidence(f.wall, 106));
}

} // namespace
} // namespace qm
