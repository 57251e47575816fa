// The engine's side of metered tunnels on virtual time: the ordered
// authorization, admission, capability minting with parked requests, the
// policy generation and the metered prefixes.
#include "base/files/Descriptor.h"
#include "daemon/core/BlockingEngine.h"
#include "daemon/core/BlockingEngineTestHarness.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using testing::EngineHarness;

// The host is a subdomain of the metered domain, so a request for it succeeds only if the engine
// maps a host to the domain that covers it.
constexpr const char *kDomain = "video.example";
constexpr const char *kDest = "cdn.video.example:443";
constexpr const char *kHost = "cdn.video.example";
// The frame carries the user as a number, while the engine's synced id and a capability's account
// hold the same value as the text "42".
constexpr std::int64_t kUser = 42;

// The daemon meters the domain for user 42; the lease lists `leased`.
BlockingStateData frame(std::vector<std::string> leased, std::int64_t stateGen = 1) {
  BlockingStateData data = testing::meteredFrame(kDomain);
  data.userId = kUser;
  data.stateGen = stateGen;
  std::vector<BlockingStateData::ActiveSession> active;
  for (const auto &id : leased) {
    active.push_back(testing::ownedWebSession(id, kDomain));
  }
  data.activeSessions = std::move(active);
  return data;
}

// Drives a real engine on the harness's clock and executor. Tasks and timers run only while a test
// runs the executor, so between those calls a test can set engine fields directly and look at work
// that is queued but not yet done.
class BlockingEngineMeteredTunnelTest : public ::testing::Test {
protected:
  // The stored state and the backend's standing frame are in place before the engine is built and
  // started, so its first tasks find them. Running until idle finishes the startup work, and each
  // test begins with a metered domain and no leased session.
  void SetUp() override {
    h.seedState([](BlockingState &state) {
      state.deviceId = "dev-A";
      state.autoTrackDomains = {kDomain};
    });
    h.backend->standing = frame({});
    engine = h.build();
    engine->start();
    h.executor.runUntilIdle();
  }

  // A 407 the proxy issued for `dest`; its nonce.
  std::string challenge(const std::string &dest = kDest) {
    // The challenge is recorded in the engine's own proxy core, because that is where a mint looks
    // up the nonce. The destination is stored in its canonical form, and the caller gets only the
    // nonce, as a client would.
    MeteredProxyCore::Challenge issued;
    issued.nonce = *engine->meteredProxyCore->makeHexId();
    issued.connectionId = *engine->meteredProxyCore->makeHexId();
    issued.canonicalDest = *MeteredProxyCore::canonicalizeDestination(dest);
    EXPECT_TRUE(engine->meteredProxyCore->recordChallenge(issued));
    return issued.nonce;
  }

  // Each answer of a mint, in arrival order.
  using Answers = std::shared_ptr<std::vector<std::optional<std::string>>>;
  // The callback shares ownership of the vector, so answers that come long after this returns are
  // still collected. An empty vector means the request is parked, nullopt is a denial, and a value
  // is the capability. No time is advanced here, so the deadline of a parked request does not
  // fire.
  Answers mint(const std::string &nonce, const std::string &dest = kDest) {
    auto answers = std::make_shared<std::vector<std::optional<std::string>>>();
    engine->mintCapability(nonce, dest, [answers](const std::optional<std::string> &capability) {
      answers->push_back(capability);
    });
    h.executor.runUntilIdle();
    return answers;
  }

  // An open, leased session w-1 the browser shows, with every condition met.
  void openLeasedSession() {
    // Writes the fields directly instead of syncing a frame. The row's opening and the lease's
    // ingestion both take the present time, so both ages start at zero here, and a test that moves
    // the clock beyond 150 s must refresh them to keep the session usable.
    WebAutoTrackSessionState row;
    row.domain = kDomain;
    row.sessionId = "w-1";
    row.deviceId = "dev-A";
    row.openedAt = engine->autoTrackNow();
    engine->currentState.webSessions = std::vector<WebAutoTrackSessionState>{row};
    // With coins off the energy formula cannot close the site, so canRemainOpen depends on nothing
    // that drains with time.
    engine->currentState.coinsEnabled = false;
    engine->syncedWebLeaseIds = {"w-1"};
    engine->lastLeaseIngestAt = engine->clock->monotonicSeconds();
    engine->lastWebMeteringOwner = "daemon";
    // An admission compares this text with the capability's account, so the tests give their
    // capabilities the same string.
    engine->syncedUserId = std::to_string(kUser);
    engine->lastMeteredShouldServe = {kDomain};
    testing::reportWebOpen(*engine, kDomain);
  }

  // The browser shows the site and the daemon meters it, but no session is
  // open yet.
  void meterWithoutSession() {
    // Neither a session row nor a lease is set up, so a mint with a valid nonce finds nothing to
    // bind to and is parked.
    testing::reportWebOpen(*engine, kDomain);
    engine->lastWebMeteringOwner = "daemon";
    engine->syncedUserId = std::to_string(kUser);
    engine->currentState.coinsEnabled = false;
  }

  // Work done as an engine task ends in a newly published record. A field changed straight from
  // the test stays unseen by the proxy threads' decision until some later task has run.
  void onQueue(const std::function<void()> &work) {
    engine->queue->async(work);
    h.executor.runUntilIdle();
  }

  // Flattens a verdict so that both admission paths can be compared as strings: an authorization
  // becomes, for example, "authorized:w-1@0" with its session and policy generation, and a denial
  // becomes its bare reason.
  static std::string text(const MeteredProxyServer::TunnelAdmission &admission) {
    return admission.kind == MeteredProxyServer::TunnelAdmission::Kind::authorized
               ? "authorized:" + admission.sessionId + "@" +
                     std::to_string(admission.policyGeneration)
               : admission.reason;
  }

  // The proxy thread's way: answered before any engine task runs.
  std::string admitThroughRecord(const MeteredProxyCore::Capability &capability) {
    // The answer is checked before the executor runs, which proves that it needed no engine task.
    // Running the executor afterwards finishes whatever the admission queued, so nothing of it
    // spills into the next step.
    std::optional<MeteredProxyServer::TunnelAdmission> answer;
    engine->makeTunnelAuthorizer()(capability, kHost, [&](auto verdict) { answer = verdict; });
    EXPECT_TRUE(answer) << "answered at once";
    h.executor.runUntilIdle();
    return answer ? text(*answer) : "unanswered";
  }

  // The decision as a task on the engine queue.
  std::string admitOnQueue(const MeteredProxyCore::Capability &capability) {
    // The task captures locals by reference, which holds because onQueue drains the executor
    // before it returns. The initial text would remain if the task never ran.
    std::string answer = "unanswered";
    onQueue([&] { answer = text(engine->webTunnelAdmissionLocked(capability, kHost)); });
    return answer;
  }

  // Asks for the authorization beneath an admission. It takes no capability, so the account is not
  // compared, and it records no fence. With a renewal binding the generations are checked as well.
  std::string reason(const std::optional<std::string> &host,
                     const std::optional<BlockingEngine::RenewalBinding> &renewal) {
    const auto verdict =
        engine->webTunnelAuthorizationLocked(host, engine->autoTrackNow(), renewal);
    return verdict.isAuthorized() ? "authorized:" + verdict.session->sessionId : verdict.reason;
  }

  // Declared before the engine pointer and so destroyed after it. The harness holds a reference to
  // the engine too, so a test that wants the engine gone must reset both.
  EngineHarness h;
  std::shared_ptr<BlockingEngine> engine;
};

// Each condition, made to fail on top of every later one: the verdict names
// the earliest, so the reasons come in this order.
TEST_F(BlockingEngineMeteredTunnelTest, EachReasonInOrder) {
  openLeasedSession();
  // No admission has run that would have recorded a fence, and a renewal is checked against one,
  // so the current generations are entered by hand. The pair holds the identity generation first
  // and the hard deny generation second.
  engine->webTunnelFenceBySession["w-1"] = {engine->identityGeneration,
                                            engine->webHardDenyGeneration};
  std::optional<std::string> host = kHost;
  // Bound to the current generation, so the renewal passes until a case lowers the number.
  BlockingEngine::RenewalBinding renewal{"w-1", engine->policyGeneration};
  ASSERT_EQ(reason(host, renewal), "authorized:w-1");

  struct Case {
    const char *reason;
    std::function<void()> fail;
  };
  auto &e = *engine;
  // The table is in the order of the checks, earliest first. The functions capture the host, the
  // binding and the engine by reference, so each changes what the next question sees.
  const std::vector<Case> cases = {
      {"accountDeleted", [&] { e.currentState.accountDeletedAt = 1.0; }},
      {"destination", [&] { host.reset(); }},
      {"owner", [&] { e.lastWebMeteringOwner = "extension"; }},
      {"identity", [&] { e.syncedUserId.reset(); }},
      {"canRemainOpen", [&] { e.currentState.shouldBlock = true; }},
      {"notHard", [&] { e.currentState.blockedDomains = {kHost}; }},
      {"session", [&] { h.clocks->advance(151); }},
      {"shouldServe", [&] { e.lastMeteredShouldServe.clear(); }},
      {"policyGeneration", [&] { renewal.policyGeneration -= 1; }},
      {"identityGeneration", [&] { e.webTunnelFenceBySession["w-1"].first -= 1; }},
      {"hardDenyGeneration", [&] { e.webTunnelFenceBySession["w-1"].second -= 1; }},
      {"beaconRelease", [&] { e.beaconReleaseActive = true; }},
      {"sensor", [&] { e.openMeteredByInstance = MeteredSensors::noInstances(); }},
  };
  // Walks from the last condition to the first and never undoes a failure. The first round breaks
  // only the sensor and expects "sensor"; the second adds the beacon release and expects that; in
  // the last round all conditions fail and "accountDeleted" must win. A check moved out of its
  // place would name the wrong reason in some round.
  for (auto it = cases.rbegin(); it != cases.rend(); ++it) {
    it->fail();
    EXPECT_EQ(reason(host, renewal), it->reason);
  }
}

TEST_F(BlockingEngineMeteredTunnelTest, LeaseAndHeartbeatAgeAndStoredOrderChooseTheSession) {
  openLeasedSession();
  // A closing row first, then a second live one: the live one is used.
  auto rows = *engine->currentState.webSessions;
  // The copy differs from the live row only in its id and its close mark. It stands first and is
  // leased as well, so only the close mark can make the engine pass over it.
  WebAutoTrackSessionState closing = rows[0];
  closing.sessionId = "w-0";
  closing.reblockEpoch = engine->autoTrackNow();
  rows.insert(rows.begin(), closing);
  engine->currentState.webSessions = rows;
  engine->syncedWebLeaseIds = {"w-0", "w-1"};
  EXPECT_EQ(reason(kHost, std::nullopt), "authorized:w-1");
  // This name begins with the metered domain but is not a subdomain of it, so matching by prefix
  // would wrongly find the session.
  EXPECT_EQ(reason("video.example.evil", std::nullopt), "session");

  // Opened 149 s ago, no heartbeat yet: still alive; at 151 s it is not.
  h.clocks->advance(149);
  // Renewing the lease time leaves the age of the row as the one thing that decides. Without this
  // the lease would be as old as the row, and the refusal at 151 s could come from either.
  engine->lastLeaseIngestAt = engine->clock->monotonicSeconds();
  EXPECT_EQ(reason(kHost, std::nullopt), "authorized:w-1");
  h.clocks->advance(2);
  EXPECT_EQ(reason(kHost, std::nullopt), "session");
  // Index 1 is w-1, since the closing row was inserted before it. A recent heartbeat takes the
  // place of the opening time, so the row is alive again although it was opened 151 s ago.
  engine->currentState.webSessions->at(1).lastHeartbeatSentAt = engine->autoTrackNow();
  EXPECT_EQ(reason(kHost, std::nullopt), "authorized:w-1");
  // A lease ingested just under 150 s ago still covers it; at 151 s nothing does.
  engine->lastLeaseIngestAt = engine->clock->monotonicSeconds() - 149.9;
  EXPECT_EQ(reason(kHost, std::nullopt), "authorized:w-1");
  // The heartbeat is still fresh here, so this refusal comes from the age of the lease alone.
  engine->lastLeaseIngestAt = engine->clock->monotonicSeconds() - 151;
  EXPECT_EQ(reason(kHost, std::nullopt), "session");
}

TEST_F(BlockingEngineMeteredTunnelTest, AdmissionChecksTheAccountAndFencesOnce) {
  openLeasedSession();
  MeteredProxyCore::Capability capability;
  capability.account = std::to_string(kUser);
  const auto admitted = engine->webTunnelAdmissionLocked(capability, kHost);
  EXPECT_EQ(admitted, MeteredProxyServer::TunnelAdmission::authorized("w-1", 0));
  // A copy taken before the generation moves, to show below that a second admission leaves the
  // stored pair as it was.
  const auto fence = engine->webTunnelFenceBySession.at("w-1");

  // The second admission passes, but the fence keeps the older hard deny generation. If admissions
  // refreshed it, a new tunnel would lift the fence for tunnels admitted before the deny, and
  // their renewals would pass again.
  ++engine->webHardDenyGeneration;
  EXPECT_EQ(engine->webTunnelAdmissionLocked(capability, kHost).kind,
            MeteredProxyServer::TunnelAdmission::Kind::authorized);
  EXPECT_EQ(engine->webTunnelFenceBySession.at("w-1"), fence) << "not refreshed";

  // Another account is refused although the session itself would still be authorized.
  capability.account = "7";
  EXPECT_EQ(engine->webTunnelAdmissionLocked(capability, kHost),
            MeteredProxyServer::TunnelAdmission::denied("account"));

  // Through the proxy's closure: answered at once, from the record the
  // engine's last task published.
  onQueue([] {});
  EXPECT_EQ(admitThroughRecord(capability), "account");
}

// The proxy's threads decide against the published record; every kind of
// change the decision reads, made by an engine task, gives the same verdict
// there as the decision on the engine queue. Time-dependent conditions are
// read at the admission, not at the publication.
TEST_F(BlockingEngineMeteredTunnelTest, TheRecordAdmitsAsTheEngineQueueAfterEachKindOfChange) {
  MeteredProxyCore::Capability capability;
  capability.account = std::to_string(kUser);
  onQueue([&] { openLeasedSession(); });
  // Asks the record first. The decision on the queue is itself an engine task, after which a new
  // record is published, so the other order could hide a record that had gone stale.
  const auto same = [&](const std::string &expected) {
    const std::string throughRecord = admitThroughRecord(capability);
    EXPECT_EQ(throughRecord, admitOnQueue(capability)) << expected;
    EXPECT_EQ(throughRecord, expected);
  };
  same("authorized:w-1@0");
  // The admissions just made have fenced w-1 already, so one more has nothing to store and must
  // leave the number of pending tasks unchanged.
  const auto pending = h.executor.pendingCount();
  engine->makeTunnelAuthorizer()(capability, kHost, [](auto) {});
  EXPECT_EQ(h.executor.pendingCount(), pending) << "a fenced session costs the engine no task";

  auto &e = *engine;
  // Renews both ages that the clock step has run out, the heartbeat of w-1 and the ingestion of
  // the lease. Renewing only one would still answer "session".
  const auto refresh = [&] {
    e.currentState.webSessions->at(0).lastHeartbeatSentAt = e.autoTrackNow();
    e.lastLeaseIngestAt = e.clock->monotonicSeconds();
  };
  struct Step {
    const char *expected;
    std::function<void()> change;
    double clockAdvance = 0; // after the change, with no engine task
  };
  // The steps build on each other. The clock first passes 150 s with no task to publish that, so
  // the record has to work out the ages at the admission; then the refresh revives w-1, and
  // raising the policy generation from 0 to 1 shows in the answers that follow as "@1".
  const std::vector<Step> steps = {
      {"session", [] {}, 151},
      {"authorized:w-1@0", refresh},
      {"authorized:w-1@1", [&] { ++e.policyGeneration; }},
      {"authorized:w-1@1",
       [&] {
         e.currentState.coinsEnabled = true;
         // The energy starts at 10 and falls by 1 a second. It is still 10 at this step's
         // admission; the next step moves the clock by 11 s with no change to the state, the
         // energy is then used up, and both paths must see that the site can no longer remain
         // open.
         EnergyFormula formula;
         formula.base = 10;
         formula.rate = -1;
         formula.baseTime = e.autoTrackNow();
         e.currentFormula = formula;
         e.energyAnchor =
             EnergyClockAnchor::capture(e.clock->wallSeconds(), 0, e.clock->monotonicSeconds());
       }},
      {"canRemainOpen", [] {}, 11},
      {"authorized:w-1@1", [&] { e.currentState.coinsEnabled = false; }},
      {"account", [&] { e.syncedUserId = "7"; }},
      {"authorized:w-1@1", [&] { e.syncedUserId = std::to_string(kUser); }},
      {"session",
       [&] {
         // With its only row closing, the domain has no usable session, although the lease still
         // lists w-1.
         auto rows = *e.currentState.webSessions;
         rows[0].reblockEpoch = e.autoTrackNow();
         e.currentState.webSessions = rows;
       }},
      {"authorized:w-2@1",
       [&] {
         auto rows = *e.currentState.webSessions;
         // The new row is a copy of w-1, so it has the domain and a heartbeat that is recent
         // enough. It needs its own id, a cleared close mark and a place in the lease to be chosen
         // over the closing row before it.
         rows.push_back(rows[0]);
         rows[1].sessionId = "w-2";
         rows[1].reblockEpoch.reset();
         e.currentState.webSessions = rows;
         e.syncedWebLeaseIds = {"w-1", "w-2"};
       }},
      // Each condition made to fail on top of every later one.
      {"shouldServe", [&] { e.lastMeteredShouldServe.clear(); }},
      {"session", [&] { e.syncedWebLeaseIds.clear(); }},
      {"notHard", [&] { e.currentState.blockedDomains = {kHost}; }},
      {"canRemainOpen", [&] { e.currentState.shouldBlock = true; }},
      {"identity", [&] { e.syncedUserId.reset(); }},
      {"owner", [&] { e.lastWebMeteringOwner = "extension"; }},
      {"accountDeleted", [&] { e.currentState.accountDeletedAt = 1.0; }},
  };
  for (const auto &step : steps) {
    onQueue(step.change);
    h.clocks->advance(step.clockAdvance);
    same(step.expected);
  }
}

// A change that reaches the engine queue while a proxy thread admits under
// the record from before it: the fence takes the record's generations, so
// the tunnel is refused at its renewal, exactly as one admitted on the queue
// just before the change.
TEST_F(BlockingEngineMeteredTunnelTest, ATunnelAdmittedUnderAStaleRecordIsRefusedAtRenewal) {
  MeteredProxyCore::Capability capability;
  capability.account = std::to_string(kUser);
  struct Case {
    const char *renewal;
    std::function<void()> change;
  };
  auto &e = *engine;
  const std::vector<Case> cases = {
      {"authorized", [] {}},
      {"hardDenyGeneration", [&] { ++e.webHardDenyGeneration; }},
      {"identityGeneration",
       [&] {
         // In the queue route the clear removes the fence the admission has just stored, and a
         // renewal without a fence is refused with this same reason. A fence stored after the
         // clear still holds the old identity generation and fails the comparison.
         ++e.identityGeneration;
         e.webTunnelFenceBySession.clear();
       }},
      {"policyGeneration", [&] { ++e.policyGeneration; }},
  };
  // Both routes go through the same changes and must end in the same renewal verdict.
  for (const bool throughRecord : {true, false}) {
    for (const auto &c : cases) {
      // Earlier rounds leave raised generations behind. Clearing the fences makes the next
      // admission record a new one, since an existing fence would be kept and the renewal refused
      // for the change of an earlier round.
      onQueue([&] {
        openLeasedSession();
        e.webTunnelFenceBySession.clear();
      });
      std::optional<MeteredProxyServer::TunnelAdmission> admitted;
      if (throughRecord) {
        // The change is queued, not yet run, when the proxy thread admits.
        e.queue->async(c.change);
        // The executor has not run since the change was queued, so the authorizer still decides by
        // the record from before it.
        engine->makeTunnelAuthorizer()(capability, kHost,
                                       [&](auto verdict) { admitted = verdict; });
      } else {
        // Here the order in the queue does the work: the admission runs first, and the change
        // follows it.
        e.queue->async([&] { admitted = e.webTunnelAdmissionLocked(capability, kHost); });
        e.queue->async(c.change);
      }
      h.executor.runUntilIdle();
      ASSERT_TRUE(admitted);
      ASSERT_EQ(admitted->kind, MeteredProxyServer::TunnelAdmission::Kind::authorized);
      // The binding is built from what the admission returned, not from the engine's present
      // values, so a raised policy generation shows as a mismatch.
      const auto renewal = e.webTunnelAuthorizationLocked(
          kHost, e.autoTrackNow(),
          BlockingEngine::RenewalBinding{admitted->sessionId, admitted->policyGeneration});
      EXPECT_EQ(renewal.isAuthorized() ? "authorized" : renewal.reason, c.renewal)
          << (throughRecord ? "through the record" : "on the queue");
    }
  }
}

// A proxy thread may admit while an engine task that cuts tunnels is still
// running: the record is then the one from before the task. Every cut
// publishes the new policy generation before it kills, so the tunnel such an
// admission registers is dropped at once by the server's check, and its
// renewal would be refused.
TEST_F(BlockingEngineMeteredTunnelTest,
       AnAdmissionInsideATaskThatCutsTunnelsIsDroppedAtRegistration) {
  MeteredProxyCore::Capability capability;
  capability.account = std::to_string(kUser);
  auto &e = *engine;
  struct Case {
    const char *name;
    std::function<void()> cut;
  };
  // Every entry is a way by which the engine itself ends tunnels, called as it would be from
  // inside a task.
  const std::vector<Case> cases = {
      {"web hard deny", [&] { e.webScopedHardDenyLocked("test"); }},
      {"session cut", [&] { e.cutWebTunnelsLocked({"w-1"}); }},
      {"identity change",
       [&] {
         e.clearWebStateForIdentityChange(std::nullopt, e.autoTrackNow(), "test");
         e.bumpIdentityGeneration();
       }},
      {"account deletion", [&] { e.applyConfirmedAccountDeletion(); }},
  };
  for (const auto &c : cases) {
    onQueue([&] {
      openLeasedSession();
      e.webTunnelFenceBySession.clear();
    });
    // Only the beginning of the text is compared, since the generation after the "@" grows from
    // case to case. This first admission shows that the session was usable, so what follows is due
    // to the cut.
    ASSERT_EQ(admitThroughRecord(capability).rfind("authorized:w-1@", 0), 0u) << c.name;
    std::optional<MeteredProxyServer::TunnelAdmission> admitted;
    std::int64_t published = 0;
    // The cut, the admission and the reading of the published generation share one task. The
    // record is replaced only after the task, while the published generation is written during the
    // cut, and this gap is what the test looks into.
    onQueue([&] {
      c.cut();
      engine->makeTunnelAuthorizer()(capability, kHost, [&](auto verdict) { admitted = verdict; });
      published = e.publishedPolicyGeneration->load();
    });
    ASSERT_TRUE(admitted) << c.name;
    // A denial would also keep the tunnel out, so only an authorization needs the further checks.
    if (admitted->kind == MeteredProxyServer::TunnelAdmission::Kind::authorized) {
      // The server compares these two numbers when it registers a tunnel. If a cut published its
      // generation late, they would be equal and the tunnel would outlive the cut.
      EXPECT_NE(admitted->policyGeneration, published) << c.name;
      const auto renewal = e.webTunnelAuthorizationLocked(
          kHost, e.autoTrackNow(),
          BlockingEngine::RenewalBinding{admitted->sessionId, admitted->policyGeneration});
      EXPECT_FALSE(renewal.isAuthorized()) << c.name;
    }
  }
}

TEST_F(BlockingEngineMeteredTunnelTest, AnEligibleSessionMintsAtOnceAndOnlyOnce) {
  openLeasedSession();
  const std::string nonce = challenge();
  const auto first = mint(nonce);
  ASSERT_EQ(first->size(), 1u);
  ASSERT_TRUE(first->at(0));
  EXPECT_EQ(first->at(0)->size(), 32u);
  // The log names a request by the first 8 characters of its nonce, so the whole nonce does not
  // appear in the tag.
  const std::string tag = "mint_capability mint[" + nonce.substr(0, 8) + "]";
  EXPECT_TRUE(h.hasLine(tag + ": granted host cdn.video.example session=w-1"));
  // Minting fences the session already, before any tunnel is admitted with the capability.
  EXPECT_TRUE(engine->webTunnelFenceBySession.contains("w-1"));
  const auto stored = engine->meteredProxyCore->lookupCapability(*first->at(0));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->account, "42");
  EXPECT_EQ(stored->mintedSessionId, "w-1");

  // The session is still eligible, so the denial comes from the nonce, which the first mint has
  // used up.
  const auto second = mint(nonce);
  EXPECT_EQ(*second, std::vector<std::optional<std::string>>{std::nullopt});
  EXPECT_TRUE(h.hasLine(tag + ": proxy core rejected nonce/dest — deny"));
}

TEST_F(BlockingEngineMeteredTunnelTest, DenialsThatNeverPark) {
  openLeasedSession();
  // Without a session a valid request would be parked and have no answer yet. An answer that is
  // there at once therefore shows that the request was refused before it came to that.
  engine->currentState.webSessions.reset();
  struct Case {
    std::string dest;
    std::function<std::string()> nonce;
    std::string line;
  };
  // The nonces are made when their case runs. The first is a live one issued for the very
  // destination it is used with, so only the unmetered host can refuse it; the others were never
  // issued.
  const std::vector<Case> cases = {
      {"other.example:443", [&] { return challenge("other.example:443"); },
       ": host other.example maps to no configured metered domain — deny"},
      {kDest, [] { return std::string("00000000unknownnonce"); },
       ": nonce not live for dest cdn.video.example:443 — deny (no open) state=unknown"},
      {"cdn.video.example:443\nforged", [] { return std::string("0badc0de"); },
       ": inadmissible destination — deny"},
      // The socket's text is escaped in the line.
      {"CDN.video.example:443", [] { return std::string("0b\nd\x1b"); },
       ": nonce not live for dest CDN.video.example:443 — deny (no open) state=unknown"},
  };
  for (const auto &c : cases) {
    const std::string nonce = c.nonce();
    EXPECT_EQ(*mint(nonce, c.dest), std::vector<std::optional<std::string>>{std::nullopt});
    // The nonce is cut to 8 characters first and escaped afterwards, so an escaped tag can be
    // longer than 8.
    EXPECT_TRUE(
        h.hasLine("mint_capability mint[" + log::escapeOutside(nonce.substr(0, 8)) + "]" + c.line))
        << c.dest;
  }
  const auto expired = challenge();
  // This challenge was issued properly and is refused for its age alone, which the line reports in
  // seconds.
  h.clocks->advance(31);
  EXPECT_EQ(*mint(expired), std::vector<std::optional<std::string>>{std::nullopt});
  EXPECT_TRUE(h.hasLine("state=expired(age=31s)"));
  // None of the refused requests may cause a web OPEN or leave an entry waiting.
  EXPECT_TRUE(h.backend->webOpens.empty());
  EXPECT_TRUE(engine->pendingMintsByDomain.empty());
  // A newline from a nonce or a destination would otherwise split a log line and let a request
  // write what looks like a separate one.
  for (const auto &line : h.lines) {
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  }
}

// No session yet: the mint waits, its OPEN goes out, and the lease the next
// frame brings grants it.
TEST_F(BlockingEngineMeteredTunnelTest, AParkedMintIsGrantedWhenTheFrameBringsTheLease) {
  h.backend->standing = frame({});
  engine->forceSync();
  h.executor.runUntilIdle();
  testing::reportWebOpen(*engine, kDomain);
  // The backend answers the OPEN with w-1, but that is not enough for the mint: the session must
  // be in the lease too. The frame set next lists it, with state generation 2 after the 1 already
  // synced.
  h.backend->queuedWebOpens = {testing::webOpenGranted("w-1", kDomain)};
  // The OPEN's own sync brings the lease.
  h.backend->standing = frame({"w-1"}, 2);

  const std::string nonce = challenge();
  auto answers = std::make_shared<std::vector<std::optional<std::string>>>();
  engine->mintCapability(nonce, kDest, [answers](const auto &value) { answers->push_back(value); });
  // Half a second covers the OPEN and its sync but stays far from the deadline at four seconds, so
  // the grant can only come from the lease.
  h.executor.advance(0.5);
  const std::string tag = "mint_capability mint[" + nonce.substr(0, 8) + "]";
  // Only an answer that refuses says deny; a mint granted after its wait never does.
  EXPECT_TRUE(h.hasLine(tag + ": no open+leased web session for host cdn.video.example yet — "
                              "waiting"));
  EXPECT_FALSE(h.hasLine("deny"));
  EXPECT_TRUE(h.hasLine(tag + ": deferring host cdn.video.example → awaiting open+lease for "
                              "domain video.example"));
  EXPECT_TRUE(h.hasLine(tag + ": dispatching web OPEN for video.example"));
  EXPECT_EQ(h.backend->webOpens, std::vector<std::string>{kDomain});
  ASSERT_EQ(answers->size(), 1u);
  ASSERT_TRUE(answers->at(0));
  EXPECT_EQ(answers->at(0)->size(), 32u);
  EXPECT_TRUE(h.hasLine(tag + ": resolved deferred grant for host cdn.video.example"));
  EXPECT_TRUE(engine->pendingMintsByDomain.empty());
  // Goes past the time at which the deadline would have fired, to show that a granted request is
  // not answered again.
  h.executor.advance(5);
  EXPECT_EQ(answers->size(), 1u) << "the deadline finds nothing";
}

TEST_F(BlockingEngineMeteredTunnelTest, AParkedMintIsDeniedAtFourSeconds) {
  meterWithoutSession();
  // The OPEN fails (the backend's standing answer is a 404).
  const std::string nonce = challenge();
  // The failed OPEN does not deny the request. It stays parked with one attempt counted, and only
  // the deadline answers it.
  auto answers = mint(nonce);
  ASSERT_TRUE(answers->empty());
  ASSERT_EQ(engine->pendingMintsByDomain.at(kDomain).size(), 1u);
  EXPECT_EQ(engine->pendingMintsByDomain.at(kDomain)[0].openAttempts, 1);
  // Together the two steps make exactly 4 s: nothing is answered at 3.9 s, and the denial comes
  // with the last tenth.
  h.executor.advance(3.9);
  EXPECT_TRUE(answers->empty());
  h.executor.advance(0.1);
  EXPECT_EQ(*answers, std::vector<std::optional<std::string>>{std::nullopt});
  EXPECT_TRUE(h.hasLine("mint_capability mint[" + nonce.substr(0, 8) +
                        "]: deferred deadline hit for host cdn.video.example — deny"));
  EXPECT_TRUE(engine->pendingMintsByDomain.empty());
}

TEST_F(BlockingEngineMeteredTunnelTest, AClosingRowWaitsForTheDeadlineWithoutAnOpen) {
  meterWithoutSession();
  WebAutoTrackSessionState row;
  row.domain = kDomain;
  row.sessionId = "w-9";
  row.openedAt = engine->autoTrackNow();
  // The close mark makes the row a closing one. It cannot serve the mint, and while it exists no
  // OPEN is sent for the domain, so the request can only wait.
  row.reblockEpoch = row.openedAt;
  engine->currentState.webSessions = std::vector<WebAutoTrackSessionState>{row};
  const std::string nonce = challenge();
  auto answers = mint(nonce);
  EXPECT_TRUE(h.hasLine("mint_capability mint[" + nonce.substr(0, 8) +
                        "]: session=w-9 still closing for video.example → waiting for the "
                        "close before re-opening"));
  // The row never finishes closing in this test, so the wait ends at the deadline.
  h.executor.advance(4);
  EXPECT_EQ(*answers, std::vector<std::optional<std::string>>{std::nullopt});
  EXPECT_TRUE(h.backend->webOpens.empty());
}

TEST_F(BlockingEngineMeteredTunnelTest, OwnerChangeAndStopHoldDenyParkedMints) {
  meterWithoutSession();
  const std::string first = challenge();
  auto firstAnswers = mint(first);
  ASSERT_TRUE(firstAnswers->empty());

  // Called directly with the reason as text, which appears in the log line. The answer is there
  // when the call returns, before the executor runs again.
  engine->failPendingMintsLocked(kDomain, "the domain is under a stop hold");
  EXPECT_EQ(*firstAnswers, std::vector<std::optional<std::string>>{std::nullopt});
  EXPECT_TRUE(h.hasLine("mint_capability mint[" + first.substr(0, 8) +
                        "]: pending denied (the domain is under a stop hold) for host "
                        "cdn.video.example"));

  const std::string second = challenge();
  auto secondAnswers = mint(second);
  ASSERT_TRUE(secondAnswers->empty());
  // The first request is gone by now, so the new one is parked alone and can be denied only by the
  // change of owner.
  BlockingStateData other = frame({});
  other.webMeteringOwner = "extension";
  h.backend->standing = other;
  engine->forceSync();
  // Enough for the sync and well before the four seconds, so the denial is not the deadline's.
  h.executor.advance(0.5);
  EXPECT_EQ(*secondAnswers, std::vector<std::optional<std::string>>{std::nullopt});
  EXPECT_TRUE(h.hasLine("mint_capability mint[" + second.substr(0, 8) +
                        "]: pending denied (web metering no longer owned by daemon) for host "
                        "cdn.video.example"));
  // Moves past both deadlines. A request left in the waiting list after its denial would be
  // answered a second time here.
  h.executor.advance(5);
  EXPECT_EQ(firstAnswers->size() + secondAnswers->size(), 2u) << "each answered once";
}

TEST_F(BlockingEngineMeteredTunnelTest, AParkedMintIsAnsweredOnceEvenWhenTheEngineGoes) {
  meterWithoutSession();
  auto answers = mint(challenge());
  ASSERT_TRUE(answers->empty());
  // Both references must go, or the harness would keep the engine alive and the deadline would
  // answer as usual. Advancing the clock then runs what is still queued, and the caller must have
  // exactly one denial however the engine ended.
  engine.reset();
  h.engine.reset();
  h.executor.advance(5);
  EXPECT_EQ(*answers, std::vector<std::optional<std::string>>{std::nullopt});
}

// A hard domain added while the daemon meters: the next renewal of a live
// tunnel is refused and the registry resets it.
TEST_F(BlockingEngineMeteredTunnelTest, AHardDomainAddedCutsTunnelsAtTheNextRenewal) {
  openLeasedSession();
  MeteredProxyCore::Capability capability;
  capability.account = "42";
  const auto admitted = engine->webTunnelAdmissionLocked(capability, kHost);
  // The descriptors are empty because the test looks only at the registry's entry and sends no
  // data through the tunnel. The entry keeps the policy generation of its admission.
  const auto id = engine->tunnelRegistry
                      ->registerTunnel(admitted.sessionId, kHost, admitted.policyGeneration,
                                       files::Descriptor(), files::Descriptor())
                      .id;
  const std::int64_t before = engine->policyGeneration;

  // Frames keep the session leased and alive; the browser keeps showing it.
  BlockingStateData next = frame({"w-1"}, 5);
  // The new hard domain has nothing to do with the tunnel's host. Any growth of the hard set
  // raises the policy generation, and that reaches every tunnel admitted under the old one.
  next.blockedDomains = {"news.example"};
  h.backend->standing = next;
  engine->forceSync();
  h.executor.advance(1);
  EXPECT_EQ(engine->policyGeneration, before + 1);
  EXPECT_EQ(engine->publishedPolicyGeneration->load(), before + 1);
  // Raising the generation does not kill by itself; the entry lives on until its renewal is asked
  // for.
  EXPECT_FALSE(engine->tunnelRegistry->entry(id)->killed);

  // Removing it again changes nothing.
  next.blockedDomains = {};
  h.backend->standing = next;
  engine->forceSync();
  h.executor.advance(1);
  // The generation does not fall back when the set shrinks, so tunnels from before the growth stay
  // refused.
  EXPECT_EQ(engine->policyGeneration, before + 1);

  // The session is still leased and the host is not hard, so the old generation is the first
  // condition to fail.
  const auto renewal = engine->webTunnelAuthorizationLocked(
      kHost, engine->autoTrackNow(),
      BlockingEngine::RenewalBinding{"w-1", admitted.policyGeneration});
  EXPECT_EQ(renewal.reason, "policyGeneration");
  testing::reportWebOpen(*engine, kDomain);
  // One whole grant length brings the tunnel's renewal due, and its refusal marks the entry as
  // killed.
  h.executor.advance(TunnelRegistry::grantSeconds);
  EXPECT_TRUE(engine->tunnelRegistry->entry(id)->killed);
}

TEST_F(BlockingEngineMeteredTunnelTest, TighteningOnlyWhileTheDaemonOwnsWebMetering) {
  engine->lastWebMeteringOwner = "extension";
  const std::int64_t before = engine->policyGeneration;
  // The set grows from empty to one name while the extension owns the metering, so no generation
  // changes.
  engine->currentState.blockedDomains = {"news.example"};
  engine->tightenWebPolicyIfHardSetGrewLocked();
  EXPECT_EQ(engine->policyGeneration, before);
  // The set was recorded: the same set under the daemon is no growth.
  engine->lastWebMeteringOwner = "daemon";
  engine->tightenWebPolicyIfHardSetGrewLocked();
  EXPECT_EQ(engine->policyGeneration, before);
  // Two names are new compared with the recorded set, yet the generation rises by one.
  engine->currentState.blockedDomains = {"news.example", "a.example", "b.example"};
  engine->tightenWebPolicyIfHardSetGrewLocked();
  EXPECT_EQ(engine->policyGeneration, before + 1) << "one step however many were added";
}

TEST_F(BlockingEngineMeteredTunnelTest, TheResolverIsInvalidatedByOrderedSetsOnceInstalled) {
  int invalidations = 0;
  // The sets change before an invalidator is installed, so there is nobody to tell.
  engine->currentState.blockedDomains = {"a.example", "b.example"};
  engine->invalidateProxyResolverIfSetsChangedLocked();
  EXPECT_FALSE(engine->proxyResolverSetsKey) << "nothing recorded before installation";

  engine->installProxyResolverInvalidator([&] { ++invalidations; });
  h.executor.runUntilIdle();
  ASSERT_TRUE(engine->proxyResolverSetsKey) << "seeded on install";
  // Installing stored the key of the present sets, so a check without a change finds them equal
  // and calls nothing.
  engine->invalidateProxyResolverIfSetsChangedLocked();
  h.executor.runUntilIdle();
  EXPECT_EQ(invalidations, 0);

  // A reorder is a change; it tightens nothing.
  engine->lastWebMeteringOwner = "daemon";
  // Records the present hard set first. Otherwise the check after the reorder would count both
  // names as growth and raise the generation.
  engine->tightenWebPolicyIfHardSetGrewLocked();
  const std::int64_t generation = engine->policyGeneration;
  // The resolver's key depends on the order of the names, while the tightening compares them as a
  // set. The same two names swapped therefore invalidate once and leave the generation alone.
  engine->currentState.blockedDomains = {"b.example", "a.example"};
  engine->invalidateProxyResolverIfSetsChangedLocked();
  engine->tightenWebPolicyIfHardSetGrewLocked();
  h.executor.runUntilIdle();
  EXPECT_EQ(invalidations, 1);
  EXPECT_EQ(engine->policyGeneration, generation);

  // The second check finds the key that the first has just stored, so one change gives one call.
  engine->currentState.autoTrackDomains = {kDomain, "music.example"};
  engine->invalidateProxyResolverIfSetsChangedLocked();
  engine->invalidateProxyResolverIfSetsChangedLocked();
  h.executor.runUntilIdle();
  EXPECT_EQ(invalidations, 2);

  // The same letters split otherwise, or a name moved to the other set, are
  // changes too.
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> steps = {
      {{"a.example", "bc.example"}, {}},
      {{"a.exampleb", "c.example"}, {}},
      {{"a.exampleb"}, {"c.example"}},
      {{"a.exampleb", "c.example"}, {}},
  };
  // Joined without a separator, "a.example" and "bc.example" give the same letters as "a.exampleb"
  // and "c.example", so a key built that way would miss the second step. The third and fourth move
  // "c.example" to the tracked set and back, which a key without a border between the two sets
  // would miss.
  for (const auto &[hard, tracked] : steps) {
    const int before = invalidations;
    engine->currentState.blockedDomains = hard;
    engine->currentState.autoTrackDomains = tracked;
    engine->invalidateProxyResolverIfSetsChangedLocked();
    h.executor.runUntilIdle();
    EXPECT_EQ(invalidations, before + 1) << hard.size() << " " << tracked.size();
  }

  // Sources that neither set lists by name change the hard list too; the
  // same sources again change nothing.
  const int beforeSituation = invalidations;
  // The names in blockedDomains stay as they were, so a key made from that field alone would not
  // change.
  engine->currentState.situationBlockedDomains = std::vector<std::string>{"d.example"};
  engine->invalidateProxyResolverIfSetsChangedLocked();
  engine->invalidateProxyResolverIfSetsChangedLocked();
  h.executor.runUntilIdle();
  EXPECT_EQ(invalidations, beforeSituation + 1);
  // Both fields change before a single check, so one call is expected. The name "a.exampleb" is
  // now tracked while it is still among the blocked domains.
  engine->currentState.shouldBlock = !engine->currentState.shouldBlock;
  engine->currentState.autoTrackDomains = {"a.exampleb"};
  engine->invalidateProxyResolverIfSetsChangedLocked();
  h.executor.runUntilIdle();
  EXPECT_EQ(invalidations, beforeSituation + 2) << "a name baseline-metered while not blocking";
}

TEST_F(BlockingEngineMeteredTunnelTest, ThePrefixSetFollowsMeteredDomainsAndClearsOnOwnerChange) {
  h.writeFilterFiles = true;
  h.dns[kDomain] = {"203.0.113.7", "203.0.113.9", "2001:db8:1:2::5"};
  h.backend->standing = frame({});
  engine->forceSync();
  h.executor.advance(1);
  const auto stored = h.stateOnDisk();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->meteredDomains, std::vector<std::string>{kDomain});
  EXPECT_EQ(stored->meteredIPPrefixes,
            (std::vector<std::string>{"2001:db8:1::/48", "203.0.113.0/24"}));
  ASSERT_FALSE(h.published.empty());
  // What is published must equal what was stored, so that readers of either see the same prefixes.
  EXPECT_EQ(h.published.back().meteredIPPrefixes, *stored->meteredIPPrefixes);
  EXPECT_EQ(h.countLines("MeteredPrefixSet: 2 prefix(es) for 1 metered domain(s)"), 1u);

  // The same answers again: nothing new is written or logged.
  const std::size_t logged = h.countLines("MeteredPrefixSet: ");
  // Each sync looks at the domains again, but equal answers give an equal set and therefore no
  // further line.
  engine->forceSync();
  h.executor.advance(1);
  EXPECT_EQ(h.countLines("MeteredPrefixSet: "), logged);

  BlockingStateData other = frame({});
  other.webMeteringOwner = "extension";
  h.backend->standing = other;
  // The second sync finds the set already empty, so the clearing must be logged once and not with
  // each frame.
  for (int i = 0; i < 2; ++i) {
    engine->forceSync();
    h.executor.advance(1);
  }
  EXPECT_EQ(h.countLines("MeteredPrefixSet: cleared (domains=1)"), 1u);
  const auto cleared = h.stateOnDisk();
  ASSERT_TRUE(cleared);
  // The prefixes are stored as an empty list and not left out, while the answers kept per domain
  // are removed altogether.
  EXPECT_EQ(cleared->meteredIPPrefixes, std::vector<std::string>{});
  EXPECT_FALSE(cleared->meteredResolvedByDomain);
  EXPECT_TRUE(h.published.back().meteredIPPrefixes.empty());
}

TEST_F(BlockingEngineMeteredTunnelTest, AResolutionForChangedDomainsIsDiscarded) {
  h.dns[kDomain] = {"203.0.113.7"};
  h.backend->standing = frame({});
  // The domains change while the answers are on their way.
  h.duringResolution = [this] {
    h.duringResolution = nullptr;
    engine->currentState.autoTrackDomains = {"music.example"};
  };
  engine->forceSync();
  h.executor.advance(1);
  // The single address would have given one /24 and this line. Its absence shows that answers for
  // video.example were dropped once the tracked domain had become music.example.
  EXPECT_EQ(h.countLines("MeteredPrefixSet: 1 prefix(es)"), 0u);
}

} // namespace
} // namespace qm
