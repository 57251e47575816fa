// The engine's construction, boot sequence, repeating timers, persist rule and
// engage steps.
#include "daemon/core/BlockingEngine.h"

#include "base/text/DecimalText.h"
#include "daemon/backend/BackendSync.h"
#include "daemon/dns/FilterStateProjection.h"
#include "daemon/dns/FilterStatePublisher.h"
#include "daemon/dns/PosixResolverDisk.h"
#include "platform/ThreadUrgency.h"

#include <cmath>
#include <ctime>
#include <filesystem>
#include <set>

namespace qm {

namespace {

// Web opens run in parallel, each blocked on one backend request at most.
constexpr std::size_t webOpenWidth = 8;

// A date as the platform describes it by default: "2026-01-31 08:00:00 +0000".
std::string dateDescription(double epochSeconds) {
  const auto seconds = static_cast<std::time_t>(std::floor(epochSeconds));
  std::tm parts{};
  if (::gmtime_r(&seconds, &parts) == nullptr) {
    return BlockingEngine::doubleText(epochSeconds);
  }
  char buffer[64];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S +0000", &parts);
  return buffer;
}

} // namespace

BlockingEngine::Environment
BlockingEngine::Environment::production(DaemonMode mode,
                                        std::shared_ptr<const platform::Clocks> clocks,
                                        std::shared_ptr<platform::HttpClient> http,
                                        std::shared_ptr<const platform::DnsConfig> dnsConfig) {
  Environment environment;
  environment.mode = mode;
  environment.statePath = mode.statePath();
  environment.clocks = std::move(clocks);
  environment.http = std::move(http);
  environment.publisher = FilterStatePublisher::shared();

  // The resolution environment points at the configuration and the resolver
  // directory reader, which the closures keep alive.
  auto disk = std::make_shared<PosixResolverDisk>();
  auto dns = std::make_shared<DomainResolution::Environment>();
  dns->dnsConfig = dnsConfig.get();
  dns->disk = disk.get();
  // Kept for the life of the process, so an apply asks only for names that
  // are new or expired. TTLs run on while the machine sleeps.
  dns->answerCache = std::make_shared<DNSAnswerCache>(
      [clocks = environment.clocks] { return clocks->continuousSeconds(); });
  environment.resolution = Resolution::through(
      std::move(dns),
      std::make_shared<std::pair<std::shared_ptr<const platform::DnsConfig>,
                                 std::shared_ptr<PosixResolverDisk>>>(dnsConfig, disk));
  // The queues that decide and enforce hold their threads from the start: a
  // user who later takes every thread of the machine cannot stop them. The
  // path a policy change takes to enforcement (the poll, the event stream,
  // the names an apply resolves) and metering's sessions run on the
  // process's reserve thread while the machine refuses them one of their
  // own, so none waits for the shortage to end.
  // They also run ahead of every account's threads: an account that keeps
  // the machine's CPUs busy, with as many processes or sessions as it likes,
  // delays no scan or kill by more than the other such work of the daemon.
  environment.makeSerialQueue = [log = environment.log](const std::string &name) {
    static const std::set<std::string> kept = {queueName, processQueueName, contentQueueName};
    static const std::set<std::string> reserved = {sessionQueueName, ioQueueName,
                                                   SSEClient::queueName};
    if (kept.contains(name)) {
      auto lane = dispatch::SerialQueue::createKept(name);
      lane->async([log, name] {
        if (!platform::setCurrentThreadUrgency(platform::ThreadUrgency::enforcing)) {
          log(name + ": no real-time priority for this queue: its scans and kills wait for a "
                     "CPU like any other thread");
        }
      });
      return lane;
    }
    // The poll, due every 30 s, runs on the reserve itself: the thread kept
    // for a shortage serves it meanwhile, so the daemon at rest starts no
    // thread for it.
    if (name == syncQueueName) {
      return dispatch::SerialQueue::createOnReserve(name);
    }
    return reserved.contains(name) ? dispatch::SerialQueue::createWithReserve(name)
                                   : dispatch::SerialQueue::create(name);
  };
  environment.makeConcurrentQueue = [](const std::string &name) {
    return dispatch::ConcurrentQueue::create(name, webOpenWidth);
  };
  return environment;
}

BlockingEngine::Resolution
BlockingEngine::Resolution::through(std::shared_ptr<const DomainResolution::Environment> dns,
                                    std::shared_ptr<const void> keepAlive) {
  Resolution resolution;
  resolution.resolveDomains = [dns, keepAlive](const std::vector<std::string> &domains) {
    return DomainResolution::resolveDomains(domains, *dns);
  };
  resolution.resolveFloorIPs = [dns, keepAlive](const ControlPlaneFloor::Inputs &inputs,
                                                const std::vector<std::string> &prior) {
    return DomainResolution::resolveFloor(inputs.hosts, *dns, prior);
  };
  return resolution;
}

std::shared_ptr<BlockingEngine>
BlockingEngine::create(std::shared_ptr<const SystemClock> clock,
                       std::shared_ptr<TunnelRegistry> tunnelRegistry, Environment environment) {
  std::shared_ptr<BlockingEngine> engine(
      new BlockingEngine(std::move(clock), std::move(tunnelRegistry), std::move(environment)));
  // Needs the engine's weak self, so it runs once the engine is owned.
  engine->installTunnelRenewalAuthorizer();
  engine->publishWebTunnelAdmissionRecordLocked();
  engine->queueWithEpilogue->setEpilogue([weak = engine->weakSelf()] {
    if (const auto live = weak.lock()) {
      live->publishWebTunnelAdmissionRecordLocked();
    }
  });
  return engine;
}

BlockingEngine::BlockingEngine(std::shared_ptr<const SystemClock> clockIn,
                               std::shared_ptr<TunnelRegistry> registry, Environment environment)
    : environment_(std::move(environment)) {
  // 1. Queues.
  // Each engine task ends by publishing what tunnel admission reads (create()
  // installs that step once the engine has its weak self); the outer layer
  // counts the tasks for the status read.
  queueWithEpilogue =
      dispatch::SerialQueueWithEpilogue::wrap(environment_.makeSerialQueue(queueName));
  queue = std::make_shared<dispatch::TaskCountingQueue>(queueWithEpilogue);
  processQueue = environment_.makeSerialQueue(processQueueName);
  contentQueue = environment_.makeSerialQueue(contentQueueName);
  syncQueue = environment_.makeSerialQueue(syncQueueName);
  sessionQueue = environment_.makeSerialQueue(sessionQueueName);
  ioQueue = environment_.makeSerialQueue(ioQueueName);
  webOpenQueue = environment_.makeConcurrentQueue(webOpenQueueName);
  proxyResolverInvalidationQueue = environment_.makeSerialQueue(proxyResolverInvalidationQueueName);
  publishedPolicyGeneration = std::make_shared<PublishedGeneration>();
  webDiagnosticLog = [](const std::string &text) { log::writeStderrLine(text); };

  // 2. Clock.
  clock = std::move(clockIn);
  std::weak_ptr<const SystemClock> weakClock = clock;
  auto monotonicNow = [weakClock] {
    auto held = weakClock.lock();
    return held ? held->monotonicSeconds() : 0.0;
  };

  // 3. Metered proxy core.
  meteredProxyCore = std::make_shared<MeteredProxyCore>(30.0, 86'400.0, monotonicNow);

  // 4. Event-stream client.
  SSEClient::Options sseOptions;
  sseOptions.http = environment_.http;
  sseOptions.monotonicNow = monotonicNow;
  sseOptions.queue = environment_.makeSerialQueue(SSEClient::queueName);
  // The transfer's callbacks only hop onto the client's queue: they arrive
  // there directly, so no thread stands by to relay them.
  sseOptions.delegateQueue = sseOptions.queue;
  sseOptions.log = environment_.log;
  sseClient = SSEClient::create(DaemonMode::defaultBaseURL(), std::move(sseOptions));

  // 5.
  tunnelRegistry = std::move(registry);

  backendSyncFactory = [http = environment_.http](const std::optional<std::string> &baseURL) {
    std::string url = baseURL.value_or(DaemonMode::defaultBaseURL());
    return BackendClient{std::make_shared<BackendSync>(url, http), url};
  };

  // 6. An unreadable state.json gives the defaults (and is moved aside).
  currentState = BlockingState::load(environment_.statePath, *environment_.clocks,
                                     [this](std::string_view line) { log(line); });

  // 7-8. Beacons of the run mode's environment, with the keys of the key
  // setting in the state directory (read once, here).
  const std::string stateDir = std::filesystem::path(environment_.statePath).parent_path().string();
  auto clientEnv = BeaconClient::Env::production(environment_.http, environment_.clocks);
  clientEnv.log = environment_.log;
  for (const auto &endpoint : BeaconKeys::withConfiguredKeys(
           ControlPlaneFloor::beaconEndpoints(environment_.mode),
           (std::filesystem::path(stateDir) / BeaconKeys::configurationName).string(),
           environment_.log)) {
    beaconClients.push_back(BeaconClient::make(endpoint, clientEnv));
  }

  // 9.
  beaconWitnessStore = BeaconWitnessStore::production(stateDir, beaconWitnessEnv(),
                                                      environment_.clocks, environment_.log);
}

BlockingEngine::~BlockingEngine() = default;

void BlockingEngine::start() {
  // The body runs on the engine queue: work it dispatches there (the port of
  // the proxy, the first auto-track tick) queues up behind it instead of
  // touching engine state beside it. The start-up poll then holds the engine
  // queue for at most the client's wait, which is harmless at boot because
  // nothing else runs on it yet.
  queue->sync([this] { startOnQueue(); });
}

void BlockingEngine::startOnQueue() {
  inStartup = true;
  projectFilterState();

  bool normalBoot = false;
  if (removalInert) {
    bootInertForCommittedRemoval();
  } else if (currentState.accountDeletedAt) {
    log("start: account confirmed deleted at " + dateDescription(*currentState.accountDeletedAt) +
        " → booting INERT (no sync, no apply, no SSE) until a new login");
    removeBlocking();
    lastWebMeteringOwner = "extension";
    didSyncWebConfig = true;
    const double now = clock->monotonicSeconds();
    accountDeletionConsumer = AccountDeletionConsumer::latched(now, now);
  } else {
    normalBoot = true;
    beaconV2StartupHygiene();
    syncBlockingSynchronously();
    projectFilterState();
    if (currentState.hasEffectiveHardDomains()) {
      applyBlocking();
    }
    startSSE();
  }

  startMeteredProxy();
  createRepeatingTimers();

  if (normalBoot && !removalInert) {
    queue->async([weak = weakSelf()] {
      if (auto engine = weak.lock()) {
        engine->autoTrackTick();
      }
    });
  }
  inStartup = false;
}

std::unique_ptr<dispatch::Timer> BlockingEngine::makeTimer(double intervalSeconds,
                                                           dispatch::Task handler) {
  return dispatch::Timer::repeating(queue, intervalSeconds, std::move(handler));
}

void BlockingEngine::createRepeatingTimers() {
  // Handlers hold the engine weakly: a timer never keeps a released engine.
  auto weak = weakSelf();
  syncTimer = makeTimer(syncInterval, [weak] {
    if (auto engine = weak.lock()) {
      engine->syncTimerFired();
    }
  });
  processTimer = makeTimer(processInterval, [weak] {
    if (auto engine = weak.lock()) {
      engine->processTick();
    }
  });
  webAutoTrackTimer = makeTimer(webAutoTrackInterval, [weak] {
    if (auto engine = weak.lock()) {
      engine->queue->async([weak] {
        if (auto again = weak.lock()) {
          again->webAutoTrackReconcile(std::nullopt);
        }
      });
    }
  });
  webHeartbeatTimer = makeTimer(webHeartbeatInterval, [weak] {
    if (auto engine = weak.lock()) {
      engine->queue->async([weak] {
        if (auto again = weak.lock()) {
          again->webHeartbeatTick();
        }
      });
    }
  });
}

void BlockingEngine::persistState() {
  if (removalInert) {
    log("persistState: removal committed → not persisting");
    return;
  }
  currentState.save(environment_.statePath,
                    FilterStateProjection::filterProjection(environment_.publisher),
                    [this](std::string_view line) { log(line); });
  // A save follows every poll and every apply: the frame, the resolution and
  // the files' texts were big short-lived documents, and what they freed goes
  // back to the system.
  if (environment_.trimHeap) {
    environment_.trimHeap();
  }
}

void BlockingEngine::engage() {
  ++stateUpdateGeneration;
  currentState.shouldBlock = true;
  currentState.energy = liveEnergy();
  persistState();
}

void BlockingEngine::log(std::string_view line) const {
  if (environment_.log) {
    environment_.log(line);
  }
}

std::string BlockingEngine::doubleText(double value) {
  if (std::isnan(value)) {
    return "nan";
  }
  if (std::isinf(value)) {
    return value > 0 ? "inf" : "-inf";
  }
  return text::shortestDecimal(value);
}

} // namespace qm
