// The root daemon's entry. Start-up runs in a fixed order: later steps rely on
// the effects of earlier ones (the log captures the banner; the crash reporter
// is started before anything can capture).

#include "base/cli/StandardOptions.h"
#include "base/files/FileLock.h"
#include "base/log/LogLine.h"
#include "daemon/FinishRemoval.h"
#include "daemon/RemovalCoordinatorProduction.h"
#include "daemon/backend/LeaseHoleProbe.h"
#include "daemon/backend/LockInDaemonReporter.h"
#include "daemon/beacons/BeaconWitnessStore.h"
#include "daemon/control/DaemonServer.h"
#include "daemon/control/FilterHealthStore.h"
#include "daemon/control/StatusReply.h"
#include "daemon/core/BlockingEngine.h"
#include "daemon/core/BuildSettings.h"
#include "daemon/core/CrashReportingConfig.h"
#include "daemon/core/DaemonCommandLine.h"
#include "daemon/core/DaemonInstanceLock.h"
#include "daemon/core/DaemonLog.h"
#include "daemon/core/DaemonMode.h"
#include "daemon/core/DaemonStopSignals.h"
#include "daemon/core/RealSystemClock.h"
#include "daemon/core/RemovalOwner.h"
#include "daemon/core/SelfWatchdog.h"
#include "daemon/core/StandardDescriptors.h"
#include "daemon/dns/DNSResolver.h"
#include "daemon/dns/FilterStatePublisher.h"
#include "daemon/dns/FilterStateWriter.h"
#include "daemon/proxy/ProxyUpstream.h"
#include "daemon/proxy/TunnelRegistry.h"
#include "daemon/removal/RemovalBoot.h"
#include "daemon/removal/RemovalHandovers.h"
#include "daemon/removal/RemovalManifest.h"
#include "lock-in/LockInClock.h"
#include "platform/linux/ConsoleSeatWatch.h"
#include "platform/linux/ContentFilterLook.h"
#include "platform/linux/ContentFilterObservation.h"
#include "platform/linux/CurlHttpClient.h"
#include "platform/linux/FanotifyExecWatch.h"
#include "platform/linux/FanotifyFileOpenWatch.h"
#include "platform/linux/Heap.h"
#include "platform/linux/InotifyFileWatch.h"
#include "platform/linux/IptablesRules.h"
#include "platform/linux/LinuxBundleInfo.h"
#include "platform/linux/LinuxClocks.h"
#include "platform/linux/LinuxCodeIdentity.h"
#include "platform/linux/LinuxDnsConfig.h"
#include "platform/linux/UpstreamDnsConfig.h"
#include "platform/linux/LinuxLogFiles.h"
#include "platform/linux/LinuxPeerCredentials.h"
#include "platform/linux/LinuxProcessTable.h"
#include "platform/linux/LinuxUsers.h"
#include "platform/linux/LivenessSocket.h"
#include "platform/linux/LocalCrashReporter.h"
#include "platform/linux/PosixCommandRunner.h"
#include "platform/linux/SocketOwnerLookup.h"
#include "platform/linux/SystemdServiceControl.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <variant>

namespace {

// Process-wide objects, written once during start-up and kept for the life of
// the process.
std::shared_ptr<qm::platform::Clocks> clocks;
std::shared_ptr<qm::platform::CrashReporter> crashReporter;
qm::LockInClock::ProcessStart lockInProcessStart;
qm::LeaseHoleProbe::Read previousLease;
std::shared_ptr<qm::BlockingEngine> engine;
std::shared_ptr<qm::FilterHealthStore> filterHealth;
std::shared_ptr<qm::LockInDaemonReporter> lockIn;
std::shared_ptr<qm::DaemonServer> server;
// The app seen as a verified socket peer; the removal coordinator reads it.
std::shared_ptr<qm::AppPeerSightings> appPeerSightings;
std::shared_ptr<qm::SelfWatchdog> watchdog;
std::shared_ptr<qm::StatusReply> statusReply;
std::shared_ptr<qm::RemovalCoordinator> removalCoordinator;

// Any account that can open a lock file can hold it and stall the daemon:
// each is root's alone, and an upgrade leaves the ones an older install made
// wider. Made so before anything takes them.
void secureLockFilesAtStart(const qm::DaemonMode &mode) {
  const std::string stateDirectory = mode.stateDirectory();
  for (const std::string &path : {stateDirectory + "/" + qm::BeaconWitnessStore::lockName,
                                  stateDirectory + "/" + qm::FilterStateWriter::kLockFileName,
                                  qm::RemovalManifest{mode}.lockPath()}) {
    if (!qm::files::secureExistingLockFile(path, 0600)) {
      qm::log::writeStderrLine("Could not make the lock file " + qm::log::escapeOutside(path) +
                               " root's alone (" + std::strerror(errno) +
                               "); another account may be able to hold it");
    }
  }
}

} // namespace

int main(int argc, char **argv) {
  using namespace qm;

  // Before any file is opened: closed standard descriptors get /dev/null.
  StandardDescriptors::openNullOnClosed();
  // Before any thread starts, so none gets an arena of its own.
  platform::configureHeap();

  // 1. Only the first argument selects the removal finisher; --help,
  // --version and a usage error start nothing.
  const auto run = DaemonCommandLine::parse(cli::argumentsOf(argc, argv));
  if (const auto *answer = std::get_if<cli::Answer>(&run)) {
    return cli::give(*answer);
  }
  if (std::get<DaemonCommandLine::Run>(run) == DaemonCommandLine::Run::finishRemoval) {
    return finishRemovalMain(DaemonMode::current());
  }
  // Until its log takes over standard error, the lines written there (a
  // refusal to start beside another daemon, say) carry their time as the
  // log's own lines do.
  log::stampStderrLines(&platform::LinuxClocks::wallNowNs);
  // Before anything of a running daemon of this mode is touched.
  DaemonInstanceLock::holdOrExit(DaemonMode::current().lockPath(),
                                 DaemonMode::current().rawValue());
  // Before any thread starts, so every thread leaves them to the one that
  // logs the stop.
  DaemonStopSignals::block();

  // 2. A peer closing its socket must not kill the daemon.
  std::signal(SIGPIPE, SIG_IGN);

  // 3.
  clocks = platform::LinuxClocks::shared();
  lockInProcessStart = LockInClock::processStart(*clocks);

  // 4.
  const DaemonMode mode = DaemonMode::current();

  // 5. Read before anything rewrites filter_state.json.
  previousLease = LeaseHoleProbe::read(mode.stateDirectory());

  // 6. A failed installation keeps the inherited stdout and stderr.
  if (DaemonLog::install(mode.logPath(), mode.lostLinesPath(), clocks,
                         std::make_shared<platform::LinuxLogFiles>(), platform::LinuxUsers())) {
    // The log stamps each line it writes.
    log::stampStderrLines(nullptr);
  }
  secureLockFilesAtStart(mode);

  // A stop from now on is the log's last line. Once start-up is done the
  // control server's loop takes the signals.
  const auto stopSignals = DaemonStopSignals::handOff(BuildSettings::daemonVersion);

  // 7. Through the log pipe, so the banner is stamped in the log file.
  std::fputs("QuillmarchDaemon starting (CORVANTA-DAEMON-NO-RESOLVER-QM-V1)\n", stdout);
  std::fflush(stdout);

  // 8.
  crashReporter = std::make_shared<platform::LocalCrashReporter>();
  CrashReportingConfig::start(*crashReporter);

  // 9. Removal posture: decided from the files on disk before the engine
  // exists, once for the life of the process.
  const RemovalBoot::Posture removalPosture =
      RemovalBoot::run(mode, RemovalBoot::Env::production([](std::string_view line) {
                         crashReporter->captureMessage(line);
                       }));

  // 10.
  auto tunnelRegistry = std::make_shared<TunnelRegistry>(TunnelRegistry::SocketOps::real());

  // 11. The engine publishes filter_state.json through the process's one
  // publisher, so it is installed first. The engine loads state.json; nothing
  // is started yet.
  FilterStatePublisher::installShared(
      FilterStatePublisher::create(FilterStatePublisher::productionEnvironment(clocks)));
  // Bound now, while ports are free: an account that later binds every
  // ephemeral port cannot keep the blocked names from being resolved.
  if (DNSResolver::keepUdpSockets() == 0) {
    log::writeStderrLine("ENFORCEMENT-HEALTH: no UDP socket could be kept for DNS; resolution "
                         "needs a free port at each change");
  }
  // The policy's names are asked of the servers a local caching service
  // forwards to, never of the service: every account's lookups fill its
  // cache, and what the daemon learns judges every account. The proxy dials
  // for one account, and asks the servers as the machine lists them.
  auto environment = BlockingEngine::Environment::production(
      mode, clocks, platform::CurlHttpClient::shared(),
      std::make_shared<platform::UpstreamDnsConfig>());
  const auto dnsConfig = std::make_shared<platform::LinuxDnsConfig>();
  // Blocked apps are found in /proc and killed through pidfds.
  environment.apps =
      AppKillEnforcer::Env::production(std::make_shared<platform::LinuxProcessTable>(),
                                       std::make_shared<platform::LinuxBundleInfo>(), clocks,
                                       std::make_shared<platform::LinuxCodeIdentity>());
  // Made now and kept: who opens a listed file is told as it happens.
  environment.apps.opens = std::make_shared<platform::FanotifyFileOpenWatch>(log::stderrSink());
  // Likewise which processes run another program, so the scans need not
  // keep looking at every process to learn it.
  environment.apps.execs = std::make_shared<platform::FanotifyExecWatch>(log::stderrSink());
  environment.proxyRouter = ProxyUpstream::makeProductionRouter(
      dnsConfig, std::make_shared<platform::InotifyFileWatch>());
  // The proxy's peers are this machine's programs: the account that made the
  // other end of the loopback connection.
  environment.proxyPeerAccount = [](const FlowEnds &tuple) {
    return platform::SocketOwnerLookup::tcpOwnerUid({IPPROTO_TCP, false, tuple.source,
                                                     tuple.sourcePort, tuple.destination,
                                                     tuple.destinationPort});
  };
  // Root, or the person in front at the console, read from logind's state as
  // the desktop's own "active session" rule: the accounts that may steer the
  // daemon and open metered tunnels.
  const auto users = std::make_shared<platform::LinuxUsers>();
  // Asked at every CONNECT and every request: logind's files are read again
  // only when they change.
  const auto seat = std::make_shared<platform::ConsoleSeatWatch>(users);
  const auto accountAtSeat = [seat](std::uint32_t uid) {
    return uid == 0 || seat->consoleUid() == uid;
  };
  environment.accountAtSeat = accountAtSeat;
  environment.trimHeap = platform::trimHeap;
  engine = BlockingEngine::create(std::make_shared<RealSystemClock>(clocks), tunnelRegistry,
                                  std::move(environment));

  // 12. Control server, not started yet. The app stamps its filter-health
  // reports on the continuous clock.
  const bool devMode = mode == DaemonMode::dev;
  const std::string socketPath = mode.socketPath();
  // The app's user can speak for the app here: a report that the filter is
  // on stands only while the daemon sees its service active and its rules
  // in place. The look is repeated as often as the app reports, so it asks
  // the service manager only when the kernel shows that something moved.
  {
    auto commands = std::make_shared<platform::PosixCommandRunner>();
    auto services = std::make_shared<platform::SystemdServiceControl>(*commands);
    auto look = std::make_shared<platform::ContentFilterLook>(
        platform::ContentFilterLook::Env{
            platform::ContentFilterLook::kernelFingerprint,
            [commands, services] { return platform::contentFilterSeenOn(*services, *commands, 5); },
            [] { return static_cast<double>(clocks->continuousNs()) / 1e9; }},
        platform::IptablesRules::Settings{}.queueNumber);
    filterHealth = std::make_shared<FilterHealthStore>([] { return clocks->continuousNs(); },
                                                       [look] { return look->seenOn(); });
  }
  {
    auto credentials = std::make_shared<platform::LinuxPeerCredentials>();
    DaemonServer::Engine verbs;
    verbs.livenessProbe = [] { return engine->livenessProbe(); };
    verbs.setAuthToken = [](const std::string &token, const std::string &deviceId) {
      engine->setAuthToken(token, deviceId);
    };
    verbs.setDeviceToken = [](const std::string &key, const std::string &deviceId) {
      engine->setDeviceToken(key, deviceId);
    };
    verbs.forceSync = [] { engine->forceSync(); };
    verbs.applyMeteredOpenSet = [](MeteredSensorReport report) {
      return engine->applyMeteredOpenSet(std::move(report));
    };
    verbs.applyMeteredSensorGone = [](std::uint32_t account, const std::string &instance,
                                      std::int64_t maxSeq) {
      return engine->applyMeteredSensorGone(account, instance, maxSeq);
    };
    verbs.mintCapability = [](const std::string &nonce, const std::string &dest,
                              DaemonServer::Engine::MintCompletion completion) {
      engine->mintCapability(nonce, dest, std::move(completion));
    };
    // The verbs reach the coordinator once step 15 has built it.
    verbs.removalControl = []() -> std::shared_ptr<RemovalAppControl> {
      return removalCoordinator;
    };
    verbs.removalOwner = []() -> std::optional<std::string> {
      const auto credential = engine->removalCredential();
      if (!credential) {
        return std::nullopt;
      }
      return RemovalOwner::fingerprint(credential->token);
    };
    StatusReply::Sources sources;
    sources.snapshot = [](const std::function<void()> &begun) {
      return engine->statusSnapshot(begun);
    };
    sources.snapshotMayBeShared = [] { return engine->statusReadMayBeShared(); };
    sources.lastLease = [] { return FilterStatePublisher::shared()->lastLease(); };
    sources.wallNow = [] { return clocks->wallSeconds(); };
    sources.elapsedNow = [] { return clocks->continuousSeconds(); };
    // The coordinator exists before the server starts serving.
    sources.removalStatus = [] {
      return removalCoordinator ? removalCoordinator->published() : RemovalAppStatus::none();
    };
    statusReply = std::make_shared<StatusReply>(std::move(sources), filterHealth,
                                                RemovalStatusEmitter::makeForThisLaunch(*clocks),
                                                log::stderrSink());
    // The person behind a peer: root, or the user in front at the console.
    PeerPersons persons{users->groupId(nativeHostGroupName), accountAtSeat};
    if (!persons.nativeHostGroup) {
      log::stderrSink()(std::string("PeerAuth: no group ") + nativeHostGroupName +
                        "; the native host's verbs are refused");
    }
    // One count of refusals for the peer checks and the server: an account's
    // refused requests write a line a minute, however many it sends.
    DaemonServer::Options options;
    options.refusals = std::make_shared<log::RefusalLog>(
        log::stderrSink(), [] { return clocks->continuousSeconds(); });
    // The content filter tells this process alive by a connection to it, so
    // a lease the disk refuses to renew does not open the filter while it
    // lives. This server's loop takes and holds the connections.
    auto liveness =
        platform::livenessSocket::Listener::listen(mode.livenessSocketPath(), options.refusals);
    if (!liveness.listener) {
      log::writeStderrLine("ENFORCEMENT-HEALTH: no liveness socket at " +
                           mode.livenessSocketPath() + " (" + liveness.failure +
                           "): the content filter fails open when a lease lapses");
    }
    if (liveness.listener) {
      options.alsoWatched.push_back(std::move(liveness.listener));
    }
    if (stopSignals) {
      options.alsoWatched.push_back(stopSignals);
    }
    server = DaemonServer::create(
        std::move(verbs), socketPath,
        PeerAuthorizers::defaults(devMode, std::make_shared<platform::LinuxCodeIdentity>(),
                                  credentials, log::stderrSink(), std::move(persons),
                                  options.refusals),
        credentials, log::stderrSink(), options, statusReply);
    appPeerSightings = std::make_shared<AppPeerSightings>();
    server->recordAppPeerSightings(
        {appPeerSightings,
         [credentials, processes = std::make_shared<platform::LinuxProcessTable>()](
             const platform::PeerCredentials::Peer &peer) -> std::optional<std::string> {
           // The path counts only while the pid still names the peer.
           auto path = processes->executablePath(peer.pid);
           return path && credentials->stillSame(peer) ? path : std::nullopt;
         },
         [] { return clocks->wallSeconds(); }});
  }
  // 13. Inert teardown when a committed removal is on disk: the engine's start
  // then boots inert and publishes the EMPTY terminal filter state.
  if (removalPosture.isInert()) {
    engine->removalInert = true;
  }
  // 14. Handed-over rows go on the never-commit record before anything can
  // read the feed; the engine holds the sessions they still owe.
  RemovalHandovers::recordAtBoot(
      mode.stateDirectory(), mode, clocks->wallSeconds(),
      [](std::vector<RemovalHandoverObligation> obligations) {
        engine->setRemovalHandoverObligations(std::move(obligations));
      },
      [](std::string_view line) {
        log::writeStderrLine(std::string(line));
        if (line.starts_with("ENFORCEMENT-HEALTH")) {
          crashReporter->captureMessage(line);
        }
      });

  // 15. The removal coordinator shares the app sightings and the
  // lenient-serve ledger with the control server.
  {
    auto removalEnv = removalCoordinatorProductionEnv(engine, mode, clocks, crashReporter);
    removalEnv.peers = appPeerSightings;
    statusReply->setLenientServes(removalEnv.lenientServes);
    removalCoordinator = RemovalCoordinator::create(std::move(removalEnv));
  }
  // 16. The engine's observers only post onto the coordinator's queue.
  {
    const std::weak_ptr<RemovalCoordinator> weak = removalCoordinator;
    engine->removalFrameObserver = [weak] {
      if (auto coordinator = weak.lock()) {
        coordinator->nudgeFeed();
      }
    };
    engine->removalAccountObserver = [weak] {
      if (auto coordinator = weak.lock()) {
        coordinator->accountSynced();
      }
    };
    engine->removalCredentialChangeObserver =
        [weak](const std::optional<RemovalPendingState> &dropped) {
          if (auto coordinator = weak.lock()) {
            coordinator->noteCredentialChange(dropped);
          }
        };
  }
  // 17. The reporter reads the app's filter health as the status serves it.
  lockIn = LockInDaemonReporter::create(LockInDaemonReporter::Env::production(
      mode.stateDirectory(), DaemonMode::defaultBaseURL(), platform::CurlHttpClient::shared(),
      [] {
        const auto snapshot = engine->lockInSnapshot();
        return LockInDaemonReporter::Snapshot{snapshot.credential, snapshot.enforcing};
      },
      [] {
        filterHealth->observeNow();
        return LockInDaemonReporter::FilterHealth::fromServed(filterHealth->served());
      },
      clocks, lockInProcessStart.continuousNs,
      [](std::string_view message) { crashReporter->captureMessage(message); }));

  // 18. Taken before the reporter's timer runs; hops onto its queue itself.
  lockIn->recordAtBoot(LeaseHoleProbe::derive(previousLease, LockInClock::bootSessionUUID(*clocks),
                                              lockInProcessStart));

  // 19. Returns when the boot steps, the start-up poll among them, are done.
  engine->start();

  // 20.
  FilterStatePublisher::shared()->startHeartbeat(FilterStatePublisher::kHeartbeatIntervalSeconds);

  // 21. The first status reply already carries a computed removal status.
  removalCoordinator->publishStatusNow();

  // 22. The coordinator's first tick runs at once.
  // Listening now; the main thread takes the connections once start-up is
  // done, and they wait in the backlog until then.
  server->listen();
  removalCoordinator->start();
  lockIn->start();

  // 23.
  watchdog = SelfWatchdog::create(socketPath, 3);
  watchdog->start();

  // 24. Written only after every service has started.
  log::writeStderrLine(std::string("QuillmarchDaemon ") +
                       std::string(BuildSettings::daemonVersion) + " running (pid " +
                       std::to_string(::getpid()) + ", mode=" + std::string(mode.rawValue()) + ")");

  // 25. Start-up is done: the main thread accepts control connections (their
  // requests are served on the control queue); timers and the other servers
  // run on their own queues; the stop signals are read here too. Should the
  // socket not have opened, it serves the channels beside it alone.
  server->serveOnThisThread();
  for (;;) {
    ::pause();
  }
}
