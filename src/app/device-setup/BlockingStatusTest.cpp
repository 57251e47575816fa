/*
 * Checks how a get_status reply turns into a BlockingStatus, and above all how far the damage of
 * one bad value spreads. Each test builds a JSON reply, mostly by adding members to a minimal
 * valid one, decodes it and compares the result. Three levels are told apart: a reply that throws,
 * a member that reads as absent and is named in `ignoredMembers`, and a feed entry or removal
 * field that is dropped without being named. The tests share no state beyond the two small
 * builders, so they can run in any order.
 */
#include "app/device-setup/BlockingStatus.h"

#include <gtest/gtest.h>

#include <functional>

namespace qm {
namespace {

using json::Json;

// The smallest reply that decodes: just the two required members. Whatever else a test sees in the
// status therefore comes from what it added.
Json base() { return Json::parse(R"({"should_block":true,"energy":0})"); }

// `members` is the text of a JSON object whose members are merged over the minimal reply. A member
// of the same name replaces the old one, so "energy":3 takes the place of 0.
Json with(const char *members) {
  Json status = base();
  status.update(Json::parse(members));
  return status;
}

TEST(BlockingStatusTest, MinimalReplyHasEveryAbsentValue) {
  const auto status = BlockingStatus::decode(base());
  EXPECT_TRUE(status.blocking);
  EXPECT_EQ(status.energy, 0);
  EXPECT_TRUE(status.blockedDomains.empty());
  EXPECT_TRUE(status.pendingReminders.empty());
  EXPECT_FALSE(status.autoTrackSessions.has_value()); // absent, not empty
  // One comparison covers the three optionals of the display state, since equality is defaulted.
  EXPECT_EQ(status.display, BlockingStatus::DisplayState{});
  EXPECT_FALSE(status.removal.has_value());
  EXPECT_TRUE(status.ignoredMembers.empty());
  EXPECT_EQ(status.ignoredMembersLogLine(), "");
}

TEST(BlockingStatusTest, OnlyBlockingAndEnergyMakeItUnreadable) {
  // Null is refused for a required member, although it reads as plain absence for an optional one.
  // An error reply fails merely because it has neither required member.
  for (const char *text : {R"({"error":"unauthorized"})", R"({"should_block":"yes","energy":1})",
                           R"({"should_block":true})", R"({"should_block":true,"energy":"1"})",
                           R"({"should_block":null,"energy":1})", R"([true, 1])"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(BlockingStatus::decode(Json::parse(text)), json::DecodeError);
  }
}

TEST(BlockingStatusTest, DecodesEachMemberByItsRule) {
  // A row gives the members to add, a check on the decoded status, and the exact list of names
  // that must be reported as ignored.
  struct Case {
    const char *members;
    std::function<bool(const BlockingStatus &)> holds;
    std::vector<std::string> ignored;
  };
  const std::vector<Case> cases = {
      {R"({"blocked_domains":null})", [](auto &s) { return s.blockedDomains.empty(); }, {}},
      {R"({"blocked_domains":["a.com","b.com"]})",
       [](auto &s) {
         return s.blockedDomains == std::vector<std::string>{"a.com", "b.com"};
       },
       {}},
      {R"({"blocked_domains":"a.com"})",
       [](auto &s) { return s.blockedDomains.empty(); },
       {"blocked_domains"}},
      {R"({"blocked_ips":["1.2.3.4",5]})",
       [](auto &s) { return s.blockedIPs.empty(); },
       {"blocked_ips"}},
      {R"({"notify_macos_app_blocked":"yes"})",
       [](auto &s) { return !s.notifyMacosAppBlocked; },
       {"notify_macos_app_blocked"}},
      {R"({"notify_macos_low_lp":"yes","notify_macos_no_lp":false})",
       [](auto &s) { return !s.notifyMacosLowLp && s.notifyMacosNoLp == false; },
       {"notify_macos_low_lp"}},
      {R"({"daemon_version":110})", [](auto &s) { return !s.daemonVersion; }, {"daemon_version"}},
      {R"({"daemon_version":null})", [](auto &s) { return !s.daemonVersion; }, {}},
      {R"({"daemon_version":"1.1.0"})", [](auto &s) { return s.daemonVersion == "1.1.0"; }, {}},
      {R"({"lease_until_uptime_ns":-1})",
       [](auto &s) { return !s.leaseUntilUptimeNs; },
       {"lease_until_uptime_ns"}},
      {R"({"lease_until_uptime_ns":1.5})",
       [](auto &s) { return !s.leaseUntilUptimeNs; },
       {"lease_until_uptime_ns"}},
      {R"({"lease_until_uptime_ns":18446744073709551615})",
       [](auto &s) { return s.leaseUntilUptimeNs == 18446744073709551615ULL; },
       {}},
      {R"({"account_deleted_at":"today","has_device_token":false})",
       [](auto &s) { return !s.accountDeletedAt && s.hasDeviceToken == false; },
       {"account_deleted_at"}},
      {R"({"has_device_token":"no"})",
       [](auto &s) { return !s.hasDeviceToken; },
       {"has_device_token"}},
      {R"({"block_reason":"focus","active_task_title":"Write","active_task_earn_rate":2.5})",
       [](auto &s) {
         // Aggregate order: block reason, task title, earn rate.
         return s.display == BlockingStatus::DisplayState{"focus", "Write", 2.5};
       },
       {}},
      {R"({"auto_track_sessions":[{"bundle_id":"a","session_id":"s","budget_end_epoch":9}]})",
       [](auto &s) {
         // The integer 9 is accepted for a double. This list is also all or nothing: in the next
         // row the second entry has no session_id, so the good first entry goes too and the list
         // becomes absent. An empty list, in contrast, stays present.
         return s.autoTrackSessions ==
                std::vector<BlockingStatus::AutoTrackSessionInfo>{{"a", "s", 9.0}};
       },
       {}},
      {R"({"auto_track_sessions":[{"bundle_id":"a","session_id":"s"},{"bundle_id":"b"}]})",
       [](auto &s) { return !s.autoTrackSessions; },
       {"auto_track_sessions"}},
      {R"({"auto_track_sessions":[]})",
       [](auto &s) { return s.autoTrackSessions && s.autoTrackSessions->empty(); },
       {}},
      {R"({"web_auto_track_sessions":[{"domain":"a.com","session_id":"1"},{"session_id":"2"},)"
       R"({"domain":"b.com"},{"domain":"c.com","session_id":""},{"domain":"d.com","session_id":4}]})",
       [](auto &s) {
         // Web sessions are judged entry by entry instead. Five go in and four come out: the one
         // without a domain is dropped, while an absent, empty or numeric session_id only leaves
         // `sessionId` unset. None of this is reported as ignored.
         return s.webAutoTrackSessions ==
                std::vector<BlockingStatus::WebAutoTrackSessionInfo>{{"a.com", "1"},
                                                                     {"b.com", std::nullopt},
                                                                     {"c.com", std::nullopt},
                                                                     {"d.com", std::nullopt}};
       },
       {}},
      {R"({"pending_reminders":{"event_id":1}})",
       [](auto &s) { return s.pendingReminders.empty(); },
       {}},
      {R"({"removal":[1,2]})", [](auto &s) { return !s.removal; }, {}},
      {R"({"calendar_blocking":true,"last_sync":"x","stopped_domains":5})",
       [](auto &s) { return s.blocking && s.ignoredMembers.empty(); },
       {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.members);
    const auto status = BlockingStatus::decode(with(c.members));
    EXPECT_TRUE(c.holds(status));
    // The whole vector is compared, so an unexpected name fails a row as much as an absent one.
    // The rows with pending_reminders as an object, removal as an array, or members the app does
    // not know expect no name.
    EXPECT_EQ(status.ignoredMembers, c.ignored);
  }
}

TEST(BlockingStatusTest, LogLineNamesTheIgnoredMembers) {
  // The names come in reading order, not in key order: blocked_apps is listed first although
  // auth_token sorts before it. The valid energy is not named.
  const auto status =
      BlockingStatus::decode(with(R"({"blocked_apps":1,"auth_token":false,"energy":3})"));
  EXPECT_EQ(status.ignoredMembersLogLine(),
            "[DeviceSetup] status: ignored unreadable blocked_apps, auth_token");
}

// One reply carries all five feeds, mixing good entries with ones that break a single rule, so
// each surviving id shows which rules cost an entry and which cost only a field.
TEST(BlockingStatusTest, FeedsDropOnlyTheEntriesTheyCannotRead) {
  const auto status = BlockingStatus::decode(with(R"({
    "pending_reminders": [
      {"event_id":1,"task_id":"t","kind":"fire","title":"T","notification_title":"N","body":"B"},
      {"event_id":2,"task_id":"t","kind":"fire","title":"T","notification_title":"N"},
      {"event_id":3,"task_id":"t","kind":"overdue","title":"T","notification_title":"N","body":"B"},
      {"event_id":4,"task_id":"t","kind":"later","title":"T","notification_title":"N","body":"B"},
      {"event_id":5,"task_id":"t","kind":"fire","title":"T","notification_title":"","body":"B"},
      null
    ],
    "pending_local_alerts": [
      {"alert_id":7,"kind":"k","notification_title":"N","body":"B","sound_prefix":"","expires_in_seconds":30,
       "open":{"url":"https://x"}},
      {"alert_id":8,"kind":"k","notification_title":"N","body":"B","sound_prefix":"","expires_in_seconds":0},
      {"alert_id":9,"kind":"","notification_title":"N","body":"B","sound_prefix":"","expires_in_seconds":5},
      {"alert_id":10,"kind":"k","notification_title":"N","body":"B","sound_prefix":"s","expires_in_seconds":5,
       "open":{"url":3}}
    ],
    "pending_app_rejections": [
      {"event_id":"a","app":"com.x","reason":"daily_cap","kind":"rejected_open"},
      {"event_id":"b","app":"com.x","reason":"Daily_Cap","kind":"session_ended"},
      {"event_id":"c","app":"com.x","reason":"daily_cap","kind":"other"}
    ],
    "pending_task_resumes": [
      {"event_id":"r","task_id":"t","task_title":"T","closing_session_id":null},
      {"event_id":"s","task_id":"t","task_title":"T","closing_session_id":"x"},
      {"event_id":"u","task_id":"t"}
    ],
    "pending_depletions": [
      {"event_id":"d","targets":[{"target":"a.com","kind":"website"},{"target":"x","kind":"disk"}],
       "closing_session_ids":["s1",2,"s1","s2"]},
      {"event_id":"e","targets":[{"target":"x","kind":"disk"}]},
      {"event_id":"f","targets":"a.com"},
      {"targets":[{"target":"a","kind":"app"}]}
    ]
  })"));

  // Entries 1 and 3 survive. Entry 2 has no body, 4 has an unknown kind, 5 has an empty
  // notification title, and the last is null. The size is asserted first because a failed ASSERT
  // ends the test before the indexing below.
  ASSERT_EQ(status.pendingReminders.size(), 2u);
  EXPECT_EQ(status.pendingReminders[0].eventId, 1);
  EXPECT_EQ(status.pendingReminders[1].eventId, 3);
  EXPECT_EQ(status.pendingReminders[1].kind, PendingReminder::Kind::overdue);

  // Alert 8 falls to an expiry of 0 and alert 9 to an empty kind. An empty sound_prefix is
  // accepted, as alert 7 shows.
  ASSERT_EQ(status.pendingLocalAlerts.size(), 2u);
  EXPECT_EQ(status.pendingLocalAlerts[0].open,
            (std::map<std::string, std::string>{{"url", "https://x"}}));
  EXPECT_EQ(status.pendingLocalAlerts[1].alertId, 10);
  // A value in "open" that is not a string costs the alert its `open` map, not its place in the
  // feed.
  EXPECT_FALSE(status.pendingLocalAlerts[1].open.has_value());

  ASSERT_EQ(status.pendingAppRejections.size(), 2u);
  EXPECT_EQ(status.pendingAppRejections[0].reason, AppRejectionReason::dailyCap);
  // Reasons match by exact case, so "Daily_Cap" becomes `unspecified` and the entry stays. An
  // unknown kind is stricter: it drops entry c.
  EXPECT_EQ(status.pendingAppRejections[1].reason, AppRejectionReason::unspecified);
  EXPECT_EQ(status.pendingAppRejections[1].kind, PendingAppRejection::Kind::sessionEnded);

  // A null closing_session_id is fine; entry u, which has no task_title, is dropped.
  ASSERT_EQ(status.pendingTaskResumes.size(), 2u);
  EXPECT_FALSE(status.pendingTaskResumes[0].closingSessionId.has_value());
  EXPECT_EQ(status.pendingTaskResumes[1].closingSessionId, "x");

  // Only d is left: e has no readable target, f has text where the list belongs, and the last
  // entry has no event_id.
  ASSERT_EQ(status.pendingDepletions.size(), 1u);
  EXPECT_EQ(
      status.pendingDepletions[0].targets,
      (std::vector<PendingDepletion::Target>{{"a.com", PendingDepletion::Target::Kind::website}}));
  // The number 2 is skipped and the repeated "s1" collapses in the set.
  EXPECT_EQ(status.pendingDepletions[0].closingSessionIds, (std::set<std::string>{"s1", "s2"}));
  // Dropped feed entries leave no trace in `ignoredMembers`.
  EXPECT_TRUE(status.ignoredMembers.empty());
}

TEST(BlockingStatusTest, RemovalKeepsOnlyWhatPassesItsChecks) {
  struct Case {
    const char *removal;
    std::function<bool(const std::optional<RemovalSnapshot> &)> holds;
  };
  // The first two rows show which optional fields survive in a valid snapshot; the later ones
  // mostly break one required field at a time, which loses the whole snapshot.
  const std::vector<Case> cases = {
      {R"({"state":"pending","launch":"L","launch_order":5,"seq":1,"account":"0042","origin":"in_app",
           "expires_at":1700000000.5,"action_id":0,"queue_error":"rejected","requesting":true,
           "finishing_by":9,"blocking_off":true})",
       [](auto &r) {
         // `finishingBy` and `blockingOff` are unset although the reply sends both, because the
         // state is pending. An action_id of 0 is a real value, distinct from none.
         return r && r->state == RemovalSnapshot::State::pending && r->account == "0042" &&
                r->origin == "in_app" && r->expiresAt == 1700000000.5 && r->actionId == 0u &&
                r->queueError == "rejected" && r->requesting && !r->finishingBy && !r->blockingOff;
       }},
      {R"({"state":"finishing","launch":"L","launch_order":5,"seq":2,"finishing_by":9,
           "blocking_off":true,"queue_error":"odd","origin":"elsewhere","account":"12a","requesting":1})",
       [](auto &r) {
         // In the finishing state both fields are kept. An unknown queue_error becomes
         // "unavailable" rather than vanishing, while an unknown origin, an account with a letter
         // and a numeric `requesting` read as unset or false.
         return r && r->finishingBy == 9.0 && r->blockingOff && r->queueError == "unavailable" &&
                !r->origin && !r->account && !r->requesting;
       }},
      {R"({"state":"none","launch":"L","launch_order":5,"seq":0})", [](auto &r) { return !r; }},
      {R"({"state":"none","launch":"L","launch_order":5,"seq":9007199254740992})",
       [](auto &r) { return !r; }},
      {R"({"state":"none","launch":"L","launch_order":true,"seq":1})", [](auto &r) { return !r; }},
      {R"({"state":"gone","launch":"L","launch_order":5,"seq":1})", [](auto &r) { return !r; }},
      {R"({"state":"none","launch":"","launch_order":5,"seq":1})", [](auto &r) { return !r; }},
      {R"({"state":"none","launch":"L","launch_order":5,"seq":1,"action_id":1.5,"expires_at":-3})",
       [](auto &r) { return r && !r->actionId && !r->expiresAt; }},
      {R"({})", [](auto &r) { return !r; }},
  };
  // The refused rows also bound `seq`: 0 is too low and 9007199254740992, which is 2^53, too high.
  // A Boolean launch_order does not pass as a number. In contrast, an action_id of 1.5 or an
  // expires_at of -3 costs only that field.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.removal);
    Json status = base();
    status["removal"] = Json::parse(c.removal);
    EXPECT_TRUE(c.holds(BlockingStatus::decode(status).removal));
  }
}

} // namespace
} // namespace qm
