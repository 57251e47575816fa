/*
 * Runs the blocking engine on virtual time against a scripted beacon and checks when signed outage
 * verdicts lift the blocking and what puts it back. startOffline() seeds the state, swaps in a
 * beacon client whose transport reads the script at each poll, and starts the engine with its
 * backend down. A test then advances the executor, edits the script between polls, and reads the
 * result from engine fields, log lines, published states and the witness record on disk. The
 * timings rest on three numbers: a poll every 60 s, release once the chain is 300 s old, and
 * verdicts fresh for 120 s.
 */
#include "base/url/Url.h"
#include "daemon/beacons/OutageReleaseGate.h"
#include "daemon/core/BlockingEngine.h"
#include "daemon/core/BlockingEngineTestHarness.h"
#include "support/BeaconVerdicts.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace qm {
namespace {

using fakes::Ed25519TestKey;
using fakes::VerdictFields;
using testing::EngineHarness;
using testing::makeFrame;

// A beacon answering in-process: each poll gets `verdict` signed for the
// poll's own nonce, at the fake wall clock's time; no verdict: no answer.
struct ScriptedBeacon {
  // Signs each body at poll time, while the engine's endpoint keeps the public key it was given in
  // startOffline(). Replacing the key after that makes later bodies fail with bad_signature.
  Ed25519TestKey key;
  std::optional<VerdictFields> verdict = VerdictFields{};
  // The last body served, for replaying it.
  std::string lastBody;
  // Served ahead of `verdict` when set, so the body still carries the nonce of the poll it was
  // first made for.
  std::optional<std::string> replay;
};

// An engine on virtual time whose backend is down and whose one beacon is
// scripted. The gate is process-wide, so it is reset with each rig.
struct BeaconRig {
  // The flag outlives the engine, so it is cleared on the way in and out: a test ending in
  // mid-release would otherwise leave it set for the next.
  BeaconRig() { OutageReleaseGate::setActive(false); }
  ~BeaconRig() { OutageReleaseGate::setActive(false); }

  // A device that synced an hour ago, with one hard-blocked domain, whose
  // backend is down from the start.
  std::shared_ptr<BlockingEngine> startOffline() {
    h.seedState([&](BlockingState &state) {
      state.blockedDomains = {"a.example"};
      state.energy = 10;
      state.lastSync = h.clocks->wallSeconds() - 3600;
    });
    auto engine = h.build();
    BeaconClient::Env env;
    // Captures the rig by pointer, so a change to `beacon` takes effect at the next poll, and the
    // rig must outlive the engine's polling.
    env.transport = [this](const std::string &url, double) {
      BeaconTransportResult result;
      if (beacon.replay) {
        result.status = 200;
        result.body = *beacon.replay;
        return result;
      }
      if (!beacon.verdict) {
        result.failed = true;
        return result;
      }
      // A copy, so the nonce and times of one poll do not get written into the script.
      VerdictFields fields = *beacon.verdict;
      const std::string query = Url::parse(url)->query.value_or("");
      // The prefix "nonce=" fills positions 0 to 5, so the nonce starts at 6.
      fields.nonce = query.substr(6, 64); // "nonce=<64 hex>&v=2"
      fields.now = static_cast<std::int64_t>(h.clocks->wallSeconds());
      fields.downSince = fields.lastValidProbeAt = fields.now - 10;
      // This sets how long a lease lasts: a verdict given at 300 s carries it to 420 s.
      fields.freshUntil = fields.now + 120;
      beacon.lastBody = fields.body(beacon.key);
      result.status = 200;
      result.body = beacon.lastBody;
      return result;
    };
    env.makeNonce = BeaconClient::defaultNonce;
    env.uptimeSeconds = [clocks = h.clocks] { return clocks->uptimeSeconds(); };
    env.log = [this](std::string_view line) { h.lines.emplace_back(line); };
    // Set before start(), so that the first poll already goes to the scripted beacon.
    engine->beaconClients = {BeaconClient::make(
        BeaconEndpoint{"cf", "https://beacon.test/v1/verdict", {beacon.key.publicKeyBase64()}},
        env)};
    engine->start();
    // Runs what is due at time zero: on return the first sync has failed and the first beacon
    // round is done.
    h.executor.runUntilIdle();
    return engine;
  }

  // Verdicts every 60 s until the chain is 300 s old: the poll at 300 s
  // releases.
  std::shared_ptr<BlockingEngine> released() {
    auto engine = startOffline();
    h.executor.advance(300);
    // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void.
    EXPECT_TRUE(engine->beaconReleaseActive);
    return engine;
  }

  // Parsed from the file and not from engine memory, so an expectation on it shows what has been
  // written to disk.
  BeaconWitnessRecord record() {
    return BeaconWitnessStore::parseRead(
               (std::filesystem::path(h.directory) / BeaconWitnessStore::recordName).string(), {})
        .record;
  }
  // Cut to whole seconds, the form in which the log lines print lease ids and ends.
  std::string wallText(double offset = 0) {
    return std::to_string(static_cast<std::int64_t>(h.clocks->wallSeconds() + offset));
  }

  EngineHarness h;
  ScriptedBeacon beacon;
};

class BlockingEngineBeaconsTest : public ::testing::Test, public BeaconRig {};

TEST_F(BlockingEngineBeaconsTest, MatureChainReleasesUntilTheVerdictGoesStale) {
  auto engine = startOffline();
  const double startWall = h.clocks->wallSeconds();
  EXPECT_TRUE(h.hasLine("BEACON: backend sync failing → arming 60s Beacon poll"));
  EXPECT_EQ(record().k2OriginMono, 1000); // store seconds at the first failure
  EXPECT_EQ(record().bootId, "1767224600");
  EXPECT_TRUE(engine->currentState.shouldBlock); // failed closed meanwhile
  EXPECT_TRUE(h.hasLine("BEACON DLOG gate rounds=1 down=1 up=0 unreach=0 quarantined=0 "
                        "v2valid=1 v2invalid=0 released=false k2mature=false leaseId=- "
                        "leaseUntil=- policy=v2"));

  // One second short: the polls at 60, 120, 180 and 240 s have been answered, but the chain is
  // only 299 s old.
  h.executor.advance(299);
  EXPECT_FALSE(engine->beaconReleaseActive);
  h.executor.advance(1);
  ASSERT_TRUE(engine->beaconReleaseActive);
  const std::string leaseId = wallText();
  EXPECT_TRUE(h.hasLine("BEACON DLOG decision action=establish gate=signed_v2_snapshot_released "
                        "k1=valid k2=mature leaseId=" +
                        leaseId + " leaseUntil=" + wallText(120) + " policy=v2"));
  EXPECT_TRUE(h.hasLine("BEACON RELEASE ENGAGED"));
  EXPECT_TRUE(OutageReleaseGate::active());
  EXPECT_FALSE(h.published.back().enforce);
  EXPECT_FALSE(h.published.back().shouldBlock);
  EXPECT_EQ(engine->beaconReleaseStatus(),
            (BeaconReleaseStatus{true, startWall + 300, startWall + 420, "signed_outage_chain"}));
  // The accepted sequence is durable.
  EXPECT_EQ(record().highWaterSlice("staging", "staging").at("cf"), 7);

  // Further verdicts renew the lease without engaging again.
  h.executor.advance(120);
  EXPECT_TRUE(engine->beaconReleaseActive);
  EXPECT_EQ(h.countLines("action=establish"), 1u);

  // The beacon goes silent after its verdict at 420 s: fresh until 540 s.
  beacon.verdict.reset();
  h.executor.advance(119);
  EXPECT_TRUE(engine->beaconReleaseActive);
  const std::size_t resolvedBefore = h.resolvedBatches.size();
  h.executor.advance(1);
  EXPECT_FALSE(engine->beaconReleaseActive);
  // The id is still the wall second of the release at 300 s; the renewals at 360 and 420 s moved
  // only the end.
  EXPECT_TRUE(h.hasLine("BEACON DLOG decision action=expire gate=freshness_lapsed leaseId=" +
                        leaseId + " policy=v2"));
  EXPECT_TRUE(h.hasLine("BEACON RELEASE LAPSED"));
  EXPECT_FALSE(OutageReleaseGate::active());
  EXPECT_TRUE(h.published.back().enforce);
  EXPECT_GT(h.resolvedBatches.size(), resolvedBefore); // blocking re-applied
  EXPECT_EQ(engine->beaconReleaseStatus(), BeaconReleaseStatus{});
}

TEST_F(BlockingEngineBeaconsTest, SignedUpEndsTheRelease) {
  auto engine = released();
  const std::string leaseId = wallText();
  beacon.verdict->backend = "up";
  // Above the accepted 7. The lease would have run to 420 s, so its end at the 360 s poll comes
  // from the verdict and not from age.
  beacon.verdict->sequence = 8;
  h.executor.advance(60);
  EXPECT_FALSE(engine->beaconReleaseActive);
  EXPECT_TRUE(h.hasLine("BEACON DLOG decision action=expire gate=signed_up leaseId=" + leaseId +
                        " policy=v2"));
}

TEST_F(BlockingEngineBeaconsTest, BackendRecoveryEndsTheReleaseAndTheChain) {
  auto engine = released();
  const std::string leaseId = wallText();
  // The queued frame lets the next sync succeed, which counts as the backend being back.
  h.backend->queued.push_back(makeFrame(false, {"a.example"}));
  engine->forceSync();
  h.executor.runUntilIdle();
  EXPECT_FALSE(engine->beaconReleaseActive);
  EXPECT_TRUE(h.hasLine("BEACON DLOG decision action=expire gate=backend_recovered leaseId=" +
                        leaseId + " policy=v2"));
  EXPECT_FALSE(engine->beaconPollTimer);
  EXPECT_FALSE(record().k2OriginMono);
  EXPECT_EQ(record().lastSuccessStoreMono, h.clocks->continuousSeconds());
  // The marks stay: an old verdict is still refused.
  EXPECT_EQ(engine->beaconPhaseV2.highWater.at("cf"), 7);
  EXPECT_FALSE(engine->beaconPhaseV2.lease);
}

TEST_F(BlockingEngineBeaconsTest, NothingButAFreshCountedVerdictOfThisBootReleases) {
  struct Case {
    const char *name;
    std::function<void(BeaconRig &)> prepare; // before start
    std::function<void(BeaconRig &)> during;  // after start
    const char *expectedLine;
  };
  const Case cases[] = {
      {"replayed body",
       {},
       [](auto &t) { t.beacon.replay = t.beacon.lastBody; },
       "reason=nonce_mismatch"},
      {"foreign key", {}, [](auto &t) { t.beacon.key = Ed25519TestKey(); }, "reason=bad_signature"},
      {"sequence below the durable mark",
       [](auto &t) {
         // A mark of 100 is on disk before the engine starts, so the beacon's sequence 7 falls
         // below it.
         std::filesystem::create_directories(t.h.directory);
         BeaconWitnessStore::fileCommit(
             (std::filesystem::path(t.h.directory) / BeaconWitnessStore::recordName).string(),
             BeaconWitnessMutation::AdvanceHighWater{"staging", "cf", 100}, 0, "staging", 0, {});
       },
       {},
       "released=false"},
      {"no boot id",
       [](auto &t) { t.h.clocks->setBootTimeSeconds(std::nullopt); },
       {},
       "k2mature=false"},
      {"beacon silent", {}, [](auto &t) { t.beacon.verdict.reset(); }, "unreach=1"},
  };
  for (const Case &c : cases) {
    // Each case gets its own rig, with its own harness and script and a cleared gate.
    BeaconRig rig;
    if (c.prepare) {
      c.prepare(rig);
    }
    auto engine = rig.startOffline();
    // The first poll has been answered by now, so these changes first show at the 60 s poll.
    if (c.during) {
      c.during(rig);
    }
    rig.h.executor.advance(600);
    EXPECT_FALSE(engine->beaconReleaseActive) << c.name;
    EXPECT_FALSE(rig.h.hasLine("action=establish")) << c.name;
    EXPECT_FALSE(OutageReleaseGate::active()) << c.name;
    // Shows that the case was held back for its own reason and not for another.
    EXPECT_TRUE(rig.h.hasLine(c.expectedLine)) << c.name;
    EXPECT_TRUE(rig.h.published.back().enforce) << c.name;
  }
}

TEST_F(BlockingEngineBeaconsTest, LiveChainOriginBelongsToThisBootAndEnvironment) {
  auto engine = startOffline();
  BeaconWitnessRecord armed;
  armed.bootId = "1767224600";
  armed.k2OriginMono = 500;
  armed.base = BeaconWitnessRecord::clockBase;
  armed.scopeEnv = "staging";
  struct Case {
    const char *name;
    std::function<void(BeaconWitnessRecord &)> edit;
    std::optional<std::string> boot;
    std::optional<double> processSuccess;
    std::optional<double> expected;
  };
  const Case cases[] = {
      {"armed", {}, "1767224600", {}, 500},
      {"other environment", [](auto &r) { r.scopeEnv = "prod"; }, "1767224600", {}, {}},
      {"other boot", {}, "1767000000", {}, {}},
      {"no boot id", {}, std::nullopt, {}, {}},
      {"other clock base", [](auto &r) { r.base = "wall"; }, "1767224600", {}, {}},
      {"older than the recorded success",
       [](auto &r) {
         r.lastSuccessBootId = "1767224600";
         r.lastSuccessStoreMono = 600;
       },
       "1767224600",
       {},
       {}},
      {"older than this process's success", {}, "1767224600", 501, {}},
      {"newer than a success", {}, "1767224600", 400, 500},
  };
  for (const Case &c : cases) {
    BeaconWitnessRecord record = armed;
    if (c.edit) {
      c.edit(record);
    }
    // A success after the origin ends the chain: 501 voids an origin of 500, while 400 leaves it.
    engine->beaconLastK2SuccessStoreMono = c.processSuccess;
    EXPECT_EQ(engine->beaconLiveK2OriginStoreBase(record, c.boot), c.expected) << c.name;
  }
}

TEST_F(BlockingEngineBeaconsTest, EmptyBatchIsIgnoredAndInertExitSavesNothing) {
  auto engine = released();
  const std::size_t lines = h.lines.size();
  engine->ingestBeaconRoundBatch({}, h.clocks->continuousSeconds());
  EXPECT_EQ(h.lines.size(), lines);

  engine->removalInert = true;
  // The lease runs to 420 s; this puts the clock at 500 s.
  h.clocks->advance(200);
  engine->reconcileBeaconRelease();
  EXPECT_FALSE(engine->beaconReleaseActive);
  EXPECT_TRUE(h.hasLine("gate=freshness_lapsed"));
  EXPECT_TRUE(h.hasLine("persistState: removal committed → not persisting"));
}

TEST_F(BlockingEngineBeaconsTest, CorruptWitnessRecordIsMovedAsideAtStart) {
  std::filesystem::create_directories(h.directory);
  // The stream is a temporary, closed at the end of this statement, so the text is written out
  // before the engine starts.
  std::ofstream(std::filesystem::path(h.directory) / BeaconWitnessStore::recordName) << "{";
  auto engine = startOffline();
  EXPECT_TRUE(h.hasLine("BEACON DLOG error event=k2_witness_corrupt_quarantined"));
  // The chain starts afresh in a new record: armed, then the first verdict's
  // mark.
  EXPECT_EQ(record().generation, 2);
  EXPECT_EQ(record().k2OriginMono, 1000);
}

} // namespace
} // namespace qm
