#pragma once

// A BlockingEngine on virtual time for unit tests: every queue runs on one
// ManualExecutor whose steps move the fake clocks, the backend is a scripted
// BackendSyncing, name resolution is a scripted table, and filter states are
// published into memory. Nothing here touches the network.

#include "base/dispatch/ManualExecutor.h"
#include "daemon/backend/AutoTrackAnswers.h"
#include "daemon/core/BlockingEngine.h"
#include "daemon/dns/FilterLease.h"
#include "daemon/dns/FilterStatePublisher.h"
#include "daemon/dns/FilterStateWriter.h"
#include "platform/fakes/FakeBundleInfo.h"
#include "platform/fakes/FakeClocks.h"
#include "platform/fakes/FakeHttpClient.h"
#include "platform/fakes/FakeProcessTable.h"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace qm::testing {

// The engine clock over the fake clocks: monotonic = continuous.
class FakeSystemClock final : public SystemClock {
public:
  explicit FakeSystemClock(std::shared_ptr<platform::FakeClocks> clocks)
      : clocks_(std::move(clocks)) {}
  double monotonicSeconds() const override { return clocks_->continuousSeconds(); }
  double wallSeconds() const override { return clocks_->wallSeconds(); }

private:
  std::shared_ptr<platform::FakeClocks> clocks_;
};

// A scripted backend: queued answers first, then the standing one.
class ScriptedBackend final : public BackendSyncing {
public:
  BackendResult<BlockingStateData> syncBlocking(const std::string &authToken) override {
    tokens.push_back(authToken);
    // A copy runs, so the hook may clear itself.
    if (auto hook = duringCall) {
      hook();
    }
    if (!queued.empty()) {
      auto next = std::move(queued.front());
      queued.pop_front();
      return next;
    }
    return standing;
  }
  BackendResult<std::string> postJSON(const std::string &path, const json::Json &body,
                                      const std::string &token) override {
    posts.push_back({path, body, token});
    if (!queuedPosts.empty()) {
      auto next = std::move(queuedPosts.front());
      queuedPosts.pop_front();
      return next;
    }
    return standingPost;
  }
  BackendResult<AccountDeletionStatus>
  fetchAccountDeletionStatus(const std::string &authToken) override {
    deletionStatusTokens.push_back(authToken);
    if (!queuedDeletionStatus.empty()) {
      auto next = std::move(queuedDeletionStatus.front());
      queuedDeletionStatus.pop_front();
      return next;
    }
    return standingDeletionStatus;
  }
  BackendResult<AutoTrackOpenResult> autoTrackOpen(const std::string &, int, const std::string &,
                                                   const std::string &) override {
    return BackendError{SyncError::badResponse(404)};
  }
  BackendResult<AutoTrackWebOpenOutcome> autoTrackOpenWeb(const std::string &domain, int,
                                                          const std::string &) override {
    webOpens.push_back(domain);
    if (!queuedWebOpens.empty()) {
      auto next = std::move(queuedWebOpens.front());
      queuedWebOpens.pop_front();
      return next;
    }
    return standingWebOpen;
  }
  BackendResult<WebHeartbeatOutcome> autoTrackHeartbeatWeb(const std::string &sessionId,
                                                           const std::string &) override {
    heartbeats.push_back(sessionId);
    if (!queuedHeartbeats.empty()) {
      auto next = std::move(queuedHeartbeats.front());
      queuedHeartbeats.pop_front();
      return next;
    }
    return standingHeartbeat;
  }

  std::deque<BackendResult<BlockingStateData>> queued;
  BackendResult<BlockingStateData> standing = BackendError{SyncError::timeout()};
  std::vector<std::string> tokens;
  // Runs inside the request, on the sync queue (to change things meanwhile).
  std::function<void()> duringCall;

  struct Post {
    std::string path;
    json::Json body;
    std::string token;
  };
  std::vector<Post> posts;
  std::deque<BackendResult<std::string>> queuedPosts;
  BackendResult<std::string> standingPost = BackendError{SyncError::badResponse(404)};

  std::vector<std::string> webOpens;
  std::deque<BackendResult<AutoTrackWebOpenOutcome>> queuedWebOpens;
  BackendResult<AutoTrackWebOpenOutcome> standingWebOpen =
      BackendError{SyncError::badResponse(404)};

  std::vector<std::string> heartbeats;
  std::deque<BackendResult<WebHeartbeatOutcome>> queuedHeartbeats;
  BackendResult<WebHeartbeatOutcome> standingHeartbeat = BackendError{SyncError::timeout()};

  std::deque<BackendResult<AccountDeletionStatus>> queuedDeletionStatus;
  BackendResult<AccountDeletionStatus> standingDeletionStatus = BackendError{SyncError::timeout()};
  std::vector<std::string> deletionStatusTokens;
};

inline BackendError httpStatus(int status) { return BackendError{SyncError::badResponse(status)}; }

// A frame with sensible defaults.
inline BlockingStateData makeFrame(bool shouldBlock, std::vector<std::string> domains,
                                   double energy = 10) {
  BlockingStateData frame;
  frame.shouldBlock = shouldBlock;
  frame.blockedDomains = std::move(domains);
  frame.energy = energy;
  frame.webBlockingEnabled = true;
  frame.coinsEnabled = true;
  return frame;
}

// A frame that lets the daemon meter `domain` and serve it.
inline BlockingStateData meteredFrame(const std::string &domain) {
  BlockingStateData frame = makeFrame(false, {});
  frame.webMeteringOwner = "daemon";
  frame.meteredShouldServe = std::vector<std::string>{domain};
  frame.autoTrackDomains = {domain};
  return frame;
}

// A web session of device "dev-A" as a frame's lease lists it, opened by the
// daemon for `domain`.
inline BlockingStateData::ActiveSession ownedWebSession(const std::string &id,
                                                        const std::string &domain) {
  BlockingStateData::ActiveSession session;
  session.id = id;
  session.deviceId = "dev-A";
  session.isWeb = true;
  session.trackedRef = domain;
  session.daemonOwned = true;
  return session;
}

// The backend's answer to a web OPEN of `domain` that it grants and serves.
inline AutoTrackWebOpenOutcome webOpenGranted(const std::string &id, const std::string &domain,
                                              std::optional<bool> shouldBlock = false) {
  AutoTrackOpenResult result;
  result.sessionId = id;
  result.stateGen = 11;
  result.shouldBlock = shouldBlock;
  result.meteredShouldServe = std::vector<std::string>{domain};
  return {result};
}

// A browser that shows `domain`, so the web step keeps its session open.
// It stays live for 150 s unless reported again.
inline void reportWebOpen(BlockingEngine &e, const std::string &domain) {
  const MeteredSensors::SensorKey key{0, "test-browser"};
  SensorInstance *sensor = e.openMeteredByInstance.find(key);
  if (sensor == nullptr) {
    sensor = e.openMeteredByInstance.take(0, key, SensorInstance{})->value;
  }
  sensor->open = {domain};
  sensor->queryOk = true;
  sensor->lastSeenAt = e.clock->monotonicSeconds();
}

// An engaged outage release that the tick's reconcile keeps: a lease of this
// boot, a verdict fresh for two minutes and an outage chain 400 s old (the
// witness store reads a substitute record). A flag set alone would be ended
// by the next tick.
inline void holdEngagedRelease(BlockingEngine &e) {
  const double mono = e.clock->monotonicSeconds();
  const auto boot = e.bootTimeval();
  BeaconWitnessRecord record;
  record.bootId = boot;
  record.k2OriginMono = e.beaconWitnessStore.now() - 400;
  record.base = BeaconWitnessRecord::clockBase;
  record.scopeEnv = e.beaconWitnessEnv();
  e.beaconWitnessStore.read = [record] { return record; };
  e.beaconPhaseV2.lease = BeaconLeaseV2::LeaseV2{mono, e.clock->wallSeconds(), boot};
  e.beaconV2ReceiptDeadlineMono = mono + 120;
  e.beaconReleaseActive = true;
}

// Ends it without the exit steps: no lease, not engaged.
inline void dropEngagedRelease(BlockingEngine &e) {
  e.beaconPhaseV2.lease.reset();
  e.beaconReleaseActive = false;
}

class EngineHarness {
public:
  EngineHarness()
      : clocks(std::make_shared<platform::FakeClocks>()),
        executor([clocks = clocks](double seconds) { clocks->advance(seconds); }) {
    std::string pattern = (std::filesystem::temp_directory_path() / "qm-engine-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) {
      directory = pattern;
    }
    statePath = (std::filesystem::path(directory) / "state.json").string();
  }
  ~EngineHarness() {
    engine.reset();
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  }

  // Builds the engine over whatever state.json holds now.
  std::shared_ptr<BlockingEngine> build() {
    BlockingEngine::Environment environment;
    environment.mode = DaemonMode::dev;
    environment.statePath = statePath;
    environment.clocks = clocks;
    environment.http = http;
    FilterStatePublisher::Environment publishing;
    publishing.leaseProvider = [clocks = clocks] { return FilterLease::make(*clocks); };
    publishing.writer = [this](const files::Producer &produce, const std::string &folder) {
      const std::string text = files::producedBytes(produce);
      published.push_back(FilterState::decode(text).value());
      return !writeFilterFiles ||
             FilterStateWriter::writeText(
                 text, folder, [this](std::string_view line) { lines.emplace_back(line); });
    };
    publishing.makeQueue = [this](const std::string &name) {
      return executor.makeSerialQueue(name);
    };
    publishing.log = [this](std::string_view line) { lines.emplace_back(line); };
    environment.publisher = FilterStatePublisher::create(std::move(publishing));
    environment.resolution.resolveDomains = [this](const std::vector<std::string> &domains) {
      resolvedBatches.push_back(domains);
      if (auto hook = duringResolution) {
        hook();
      }
      DomainResolution::Answers answers;
      for (const auto &domain : domains) {
        if (auto found = dns.find(domain); found != dns.end()) {
          answers[domain] = DNSResolver::Answer{found->second, true, true, 300, true};
        }
      }
      return answers;
    };
    environment.resolution.resolveFloorIPs = [this](const ControlPlaneFloor::Inputs &,
                                                    const std::vector<std::string> &prior) {
      return DomainResolution::FloorAnswer{floorAnswer.empty() ? prior : floorAnswer,
                                           floorUnsettled};
    };
    environment.makeSerialQueue = [this](const std::string &name) {
      if (auto held = queues.find(name); held != queues.end()) {
        return held->second;
      }
      return executor.makeSerialQueue(name);
    };
    environment.makeConcurrentQueue = [this](const std::string &name) {
      return executor.makeConcurrentQueue(name);
    };
    environment.log = [this](std::string_view line) { lines.emplace_back(line); };
    environment.apps.processes = processes;
    environment.apps.bundles = bundles;
    environment.apps.cache = std::make_shared<AppKillEnforcer::BundleIdentityCache>();
    environment.apps.birthDropLog = std::make_shared<AppKillEnforcer::BirthDropLog>();
    environment.apps.fingerprints = std::make_shared<AppKillEnforcer::ExecutableFingerprints>();
    environment.apps.clocks = clocks;
    environment.apps.log = environment.log;
    engine = BlockingEngine::create(std::make_shared<FakeSystemClock>(clocks), makeTunnelRegistry(),
                                    std::move(environment));
    engine->backendSyncFactory = [this](const std::optional<std::string> &) {
      ++clientsMade;
      return BlockingEngine::BackendClient{backend, "http://127.0.0.1:9/"};
    };
    return engine;
  }

  // Deadlines on the test's virtual time; descriptors are never touched.
  std::shared_ptr<TunnelRegistry> makeTunnelRegistry() {
    return std::make_shared<TunnelRegistry>(
        TunnelRegistry::SocketOps::inert(),
        TunnelRegistry::DeadlineClock::on(
            executor.makeSerialQueue(TunnelRegistry::deadlineQueueName),
            [this] { return executor.now(); }));
  }

  // Writes a state.json holding a token (and `edit`'s changes) before build().
  void seedState(const std::function<void(BlockingState &)> &edit = {}) {
    BlockingState state;
    state.authToken = "token-A";
    if (edit) {
      edit(state);
    }
    ASSERT_TRUE(BlockingState::writeChecked(state, statePath));
  }

  std::optional<BlockingState> stateOnDisk() const {
    std::ifstream in(statePath);
    if (!in) {
      return std::nullopt;
    }
    std::stringstream text;
    text << in.rdbuf();
    return BlockingState::decode(text.str());
  }

  std::size_t countLines(std::string_view text) const {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string &line) {
          return line.find(text) != std::string::npos;
        }));
  }
  bool hasLine(std::string_view text) const { return countLines(text) > 0; }

  std::shared_ptr<platform::FakeClocks> clocks;
  dispatch::ManualExecutor executor;
  // Queues the engine gets by name instead of the executor's, set before
  // build().
  std::map<std::string, std::shared_ptr<dispatch::SerialQueue>> queues;
  std::string directory;
  std::string statePath;
  std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
  // Carries the event stream; its streams stay open until a test drives them.
  std::shared_ptr<platform::FakeHttpClient> http = std::make_shared<platform::FakeHttpClient>();
  // The kill scans' process table and app folders.
  std::shared_ptr<platform::FakeProcessTable> processes =
      std::make_shared<platform::FakeProcessTable>();
  std::shared_ptr<platform::FakeBundleInfo> bundles = std::make_shared<platform::FakeBundleInfo>();
  int clientsMade = 0;
  std::map<std::string, std::vector<std::string>> dns;
  std::vector<std::string> floorAnswer;
  // Floor hosts the fake resolver leaves unanswered.
  std::set<std::string> floorUnsettled;
  std::vector<std::vector<std::string>> resolvedBatches;
  std::function<void()> duringResolution;
  std::vector<FilterState> published;
  // Also write each published state into its folder, for tests that read it back.
  bool writeFilterFiles = false;
  std::vector<std::string> lines;
  std::shared_ptr<BlockingEngine> engine;
};

} // namespace qm::testing
