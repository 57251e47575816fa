/*
 * Puts plain fields in place of the engine, the clocks and the other sources behind a real
 * StatusReply. The sources are lambdas that read the fields when called, so a test may change a
 * field or call seed at any time and the next reply shows it, with nothing to rebuild. Log lines
 * flow the other way, into a vector the tests read.
 */
#pragma once

// A status reply over a seeded engine snapshot and settable sources, with its
// log lines kept.

#include "daemon/control/StatusReply.h"

#include <memory>
#include <string>
#include <vector>

namespace qm::testing {

// The lambdas hold this object's address, so a copy's reply would go on reading the original, and
// a reply must not be used after its fixture is gone.
struct StatusReplyFixture {
  StatusSnapshot snapshot;
  // Served as the snapshot's state, shared anew whenever it changed.
  BlockingState state;
  std::shared_ptr<const BlockingState> shared;
  std::optional<std::uint16_t> proxyPort;
  bool syncedWebConfig = true;
  std::optional<FilterLease> lease;
  RemovalAppStatus removal;
  double wall = 1'750'000'000;
  double elapsed = 500;
  std::uint64_t monoNanos = 1'000'000'000'000;
  std::vector<std::string> lines;
  std::shared_ptr<FilterHealthStore> filterHealth =
      std::make_shared<FilterHealthStore>([this] { return monoNanos; });
  // Declared after filterHealth because makeReply runs during construction and hands that pointer
  // on.
  std::shared_ptr<StatusReply> reply = makeReply();

  std::shared_ptr<StatusReply> makeReply() {
    StatusReply::Sources sources;
    sources.snapshot = [this](const std::function<void()> &begun) {
      begun();
      // Compares contents, so the pointer stays the same until a test changes the state.
      // StatusReply keeps its list text by this pointer, and a new one per call would mean the
      // text was never reused.
      if (!shared || *shared != state) {
        shared = std::make_shared<const BlockingState>(state);
      }
      StatusSnapshot taken = snapshot;
      // These three assignments overwrite what a test puts in the snapshot's own members, so it
      // must set the fixture's fields instead.
      taken.state = shared;
      taken.meteredProxyPort = proxyPort;
      taken.syncedWebConfig = syncedWebConfig;
      return taken;
    };
    sources.lastLease = [this] { return lease; };
    sources.removalStatus = [this] { return removal; };
    sources.wallNow = [this] { return wall; };
    sources.elapsedNow = [this] { return elapsed; };
    return std::make_shared<StatusReply>(
        std::move(sources), filterHealth, std::make_shared<RemovalStatusEmitter>("launch-1", 77),
        [this](std::string_view line) { lines.emplace_back(line); });
  }

  // An engine with a policy, sessions, holds and one item in every feed.
  void seed() {
    state.shouldBlock = true;
    state.blockedDomains = {"blocked.example"};
    state.resolvedIPs = {"192.0.2.1"};
    state.blockedApps = {"com.blocked"};
    state.autoTrackDomains = {"tracked.example"};
    state.autoTrackApps = {"com.tracked"};
    state.meteredIPPrefixes = std::vector<std::string>{"198.51.100.0/24"};
    state.meteredDomains = std::vector<std::string>{"metered.example"};
    state.authToken = "token-A";
    state.apiBaseUrl = "https://api.test";
    state.lastSync = 1'749'999'990.5;
    state.blockReason = "focus";
    state.activeTaskTitle = "Write";
    state.activeTaskEarnRate = 1.5;
    // The first session's budget ends 600 s after the wall clock and the session is open. The
    // second ended 1000 s before it and must not be served.
    state.autoTrackSessions = {
        {"com.open", "s-open", "dev", 1'750'000'600, std::nullopt, 0, {}, {}, {}, {}},
        {"com.closed", "s-closed", "dev", std::nullopt, 1'749'999'000, 0, {}, {}, {}, {}},
    };
    WebAutoTrackSessionState webB;
    webB.domain = "b.example";
    webB.sessionId = "w-b";
    WebAutoTrackSessionState webA = webB;
    webA.domain = "a.example";
    webA.sessionId = "w-a";
    WebAutoTrackSessionState webClosed = webB;
    // A name that sorts before the others, so a closed session that slipped through would come
    // first.
    webClosed.domain = "0.example";
    webClosed.reblockEpoch = 1;
    state.webSessions = std::vector{webB, webA, webClosed};
    WebStopHold stop{"z.example", "hold-z", "w-z", 1, std::nullopt};
    WebStopHold depleted{"y.example", "hold-y", "w-y", 1, WebHoldCause::depletion};
    state.webStopHolds = std::vector{stop, depleted};
    // The balance is set on the snapshot, since the reply takes the live one and not the state's.
    snapshot.energy = 12.25;
    snapshot.webMeteringOwner = "daemon";
    snapshot.beaconRelease = BeaconReleaseStatus{false, 100, 200, std::nullopt};
    snapshot.pendingReminders = {
        ReminderBuffer::Entry{7, "t-1", ReminderBuffer::Kind::fire, "Write", "Now", "Go", 0, 0, 0}};
    snapshot.pendingAppRejections = {
        AppRejectionBuffer::Entry{"rej-1", "com.blocked", AppRejectionReason::alwaysBlocked,
                                  AppRejectionKind::rejectedOpen, 0, 0, 1000}};
    snapshot.pendingTaskResumes = {
        TaskResumeBuffer::Entry{"res-1", "t-2", "Read", std::nullopt, 0, 0, 0, 0}};
    LocalAlertBuffer::Entry alert;
    alert.alertId = 3;
    alert.kind = "nudge";
    alert.notificationTitle = "Hi";
    alert.body = "Hello";
    snapshot.pendingLocalAlerts = {LocalAlertBuffer::Served{alert, 40}};
    snapshot.pendingDepletions = {DepletionFeedbackBuffer::Entry{
        "dep-1", {{"com.tracked", DepletionTargetKind::app}}, 0, 0, 0, {"s-open"}, true}};
    proxyPort = 4321;
    lease = FilterLease{"boot-uuid", 123'000'000'000, std::nullopt, std::nullopt};
  }
};

} // namespace qm::testing
