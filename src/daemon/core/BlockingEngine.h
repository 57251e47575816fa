#pragma once

#include "base/dispatch/ConcurrentQueue.h"
#include "base/dispatch/Semaphore.h"
#include "base/dispatch/SerialQueue.h"
#include "base/dispatch/SerialQueueWithEpilogue.h"
#include "base/dispatch/TaskCountingQueue.h"
#include "base/dispatch/Timer.h"
#include "base/json/Json.h"
#include "base/log/LogLine.h"
#include "daemon/apps/AppKillEnforcer.h"
#include "daemon/apps/KillScanTypes.h"
#include "daemon/autotrack/AutoTrackManager.h"
#include "daemon/autotrack/CloseRetryBackoff.h"
#include "daemon/autotrack/MeteredSensors.h"
#include "daemon/autotrack/SensorInstance.h"
#include "daemon/autotrack/WebAutoTrackManager.h"
#include "daemon/autotrack/WebEnergySnapshot.h"
#include "daemon/autotrack/WebLaneTiming.h"
#include "daemon/backend/AccountDeletionConsumer.h"
#include "daemon/backend/BackendError.h"
#include "daemon/backend/BackendSyncing.h"
#include "daemon/backend/BlockingStateData.h"
#include "daemon/backend/SSEClient.h"
#include "daemon/beacons/BeaconClient.h"
#include "daemon/beacons/BeaconLeaseV2.h"
#include "daemon/beacons/BeaconReleaseStatus.h"
#include "daemon/beacons/BeaconRound.h"
#include "daemon/beacons/BeaconWitnessStore.h"
#include "daemon/control/StatusFeeds.h"
#include "daemon/control/StatusSnapshot.h"
#include "daemon/control/StatusView.h"
#include "daemon/core/BlockingState.h"
#include "daemon/core/ControlPlaneFloor.h"
#include "daemon/core/DaemonMode.h"
#include "daemon/core/EnergyClockAnchor.h"
#include "daemon/core/EnergyFormula.h"
#include "daemon/core/RemovalPendingState.h"
#include "daemon/core/SystemClock.h"
#include "daemon/dns/DomainResolution.h"
#include "daemon/proxy/EffectiveHardDomainsMemo.h"
#include "daemon/proxy/MeteredProxyCore.h"
#include "daemon/proxy/MeteredProxyServer.h"
#include "daemon/proxy/PackedSortedNames.h"
#include "daemon/proxy/PendingMint.h"
#include "daemon/proxy/PublishedGeneration.h"
#include "daemon/proxy/TunnelRegistry.h"
#include "daemon/proxy/WebTunnelAdmissionRecord.h"
#include "daemon/removal/RemovalEngineHooks.h"
#include "daemon/removal/RemovalHandoverObligation.h"
#include "lock-in/LockInCredential.h"
#include "platform/Clocks.h"
#include "platform/DnsConfig.h"
#include "platform/HttpClient.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace qm {

class FilterStatePublisher;
class MeteredProxyServer;
namespace ProxyUpstream {
class Router;
}

// The daemon's central object: one instance for the whole process. It owns the
// persisted BlockingState and all the enforcement state that lives only
// in memory, and serialises all of it on one queue, `queue`. Its operations
// are split by concern over several sources (core, apply, tick, energy timers
// here; sync, ingest, events, identity and account deletion in backend/;
// auto-track, proxy, beacons, removal and app blocking in their folders).
//
// Every stored property below is read and written only on `queue` unless its
// group says otherwise. Work that blocks (HTTP, DNS, process scans) runs on
// the other queues and comes back to `queue` holding the engine weakly;
// results whose captured generations moved on are dropped there.
class BlockingEngine final : public std::enable_shared_from_this<BlockingEngine>,
                             public RemovalEngineHooks {
public:
  // --- Types -----------------------------------------------------------------

  enum class StateSource { deviceSync, sseEmbedded };
  enum class AccountEpochBumpReason { tokenChange, deletionConfirmed, repeatedDeleted };

  // One app-session close to settle with an old identity.
  struct SettleClose {
    std::string sessionId;
    double reshieldAtEpoch = 0;
    bool operator==(const SettleClose &) const = default;
  };

  // One web-session close still to be settled for an old identity.
  struct PendingIdentityWebSettle {
    std::string sessionId;
    std::string domain;
    double reshieldAtEpoch = 0;
    std::string token;
    std::optional<std::string> base;
    std::string reason;
    double deadlineMono = 0;
    int attempt = 0;
  };

  // A backend client and the base URL it talks to (stored as the state's
  // apiBaseUrl after an accepted poll).
  struct BackendClient {
    std::shared_ptr<BackendSyncing> sync;
    std::string baseURL;
  };
  // Builds a client for the given base URL, or the run mode's default one.
  using BackendSyncFactory =
      std::function<BackendClient(const std::optional<std::string> &baseURL)>;

  // How the apply cycle resolves names (blocking calls, made on `ioQueue`).
  struct Resolution {
    std::function<DomainResolution::Answers(const std::vector<std::string> &domains)>
        resolveDomains;
    // The floor hosts' addresses; `prior` is kept beside the fresh answers when
    // a host goes unanswered, so a DNS failure never shrinks the floor.
    std::function<DomainResolution::FloorAnswer(const ControlPlaneFloor::Inputs &inputs,
                                                const std::vector<std::string> &prior)>
        resolveFloorIPs;

    // Both through DomainResolution over `dns`; `keepAlive` holds what its
    // pointers name.
    static Resolution through(std::shared_ptr<const DomainResolution::Environment> dns,
                              std::shared_ptr<const void> keepAlive = nullptr);
  };

  using SerialQueueFactory =
      std::function<std::shared_ptr<dispatch::SerialQueue>(const std::string &name)>;
  using ConcurrentQueueFactory =
      std::function<std::shared_ptr<dispatch::ConcurrentQueue>(const std::string &name)>;

  // Everything the engine reaches outside itself. Tests replace the queues
  // (a ManualExecutor), the clocks, the resolution and the paths.
  struct Environment {
    DaemonMode mode = DaemonMode::prod;
    std::string statePath;
    // For the names of moved-aside files.
    std::shared_ptr<const platform::Clocks> clocks;
    // Backend requests and the event stream.
    std::shared_ptr<platform::HttpClient> http;
    std::shared_ptr<FilterStatePublisher> publisher;
    Resolution resolution;
    SerialQueueFactory makeSerialQueue;
    ConcurrentQueueFactory makeConcurrentQueue;
    log::Sink log = log::stderrSink();
    // Process enumeration and signalling of the kill scans; without a process
    // table nothing is ever killed.
    AppKillEnforcer::Env apps;
    // The metered proxy's upstream connector; without one the engine starts
    // no proxy.
    std::shared_ptr<ProxyUpstream::Router> proxyRouter;
    // The local account behind a proxy connection; without it every
    // connection counts as one account's.
    std::function<std::optional<std::uint32_t>(const FlowEnds &tuple)> proxyPeerAccount;
    // Whether a local account is root or the person at the seat now; without
    // it every account is.
    std::function<bool(std::uint32_t uid)> accountAtSeat;
    // Gives freed heap back to the system after state.json is saved; nothing
    // by default.
    std::function<void()> trimHeap;

    // The daemon's environment for `mode`: real queues, the shared filter-state
    // publisher, DNS through `dnsConfig` and the resolver directory.
    static Environment production(DaemonMode mode, std::shared_ptr<const platform::Clocks> clocks,
                                  std::shared_ptr<platform::HttpClient> http,
                                  std::shared_ptr<const platform::DnsConfig> dnsConfig);
  };

  // The sessions and state generation of an accepted web lease, for the
  // re-block diagnosis.
  struct WebReblockDiagnosisFrame {
    std::vector<BlockingStateData::ActiveSession> activeSessions;
    std::int64_t stateGen = 0;
  };
  // What the web lease ingest decided; the diagnosis frame only when accepted.
  struct WebLeaseIngest {
    bool accepted = false;
    std::optional<WebReblockDiagnosisFrame> diagnosisFrame;
  };

  static constexpr const char *queueName = "com.corvanta.daemon.engine";
  static constexpr const char *processQueueName = "com.corvanta.daemon.process";
  // Where the scans read the content of what they could not judge without:
  // the process queue's next cheap verdicts and kills never wait for it.
  static constexpr const char *contentQueueName = "com.corvanta.daemon.content";
  static constexpr const char *syncQueueName = "com.corvanta.daemon.sync";
  static constexpr const char *ioQueueName = "com.corvanta.daemon.io";
  static constexpr const char *webOpenQueueName = "com.corvanta.daemon.webopen";
  static constexpr const char *proxyResolverInvalidationQueueName =
      "com.corvanta.daemon.proxy-resolver-invalidate";

  static constexpr double syncInterval = 30;
  // How soon an apply asks again for the names that went unanswered: at
  // first within seconds, then less often, never less often than this cap.
  static constexpr double resolutionRetryFirstSeconds = 2;
  static constexpr double resolutionRetryCapSeconds = 10;
  static constexpr double processInterval = 2;
  static constexpr double webAutoTrackInterval = 5;
  static constexpr double webHeartbeatInterval = 45;
  // No accepted frame for longer than this turns blocking on (fail-closed).
  static constexpr double failClosedAfterSeconds = 300;
  static constexpr int staleTokenResyncCap = 3;

  // --- Construction and start --------------------------------------------------

  // Builds the engine and loads state.json; nothing runs yet.
  static std::shared_ptr<BlockingEngine> create(std::shared_ptr<const SystemClock> clock,
                                                std::shared_ptr<TunnelRegistry> tunnelRegistry,
                                                Environment environment);
  ~BlockingEngine();
  BlockingEngine(const BlockingEngine &) = delete;
  BlockingEngine &operator=(const BlockingEngine &) = delete;

  // The boot sequence. Called once, off the engine queue; its body runs
  // synchronously on the engine queue so that nothing it dispatches can run
  // beside it.
  void start();

  // A repeating timer on the engine queue: first fire one interval from now.
  std::unique_ptr<dispatch::Timer> makeTimer(double intervalSeconds, dispatch::Task handler);

  // The engine-queue key: whether the caller already runs on the engine queue
  // (and so must not hop onto it synchronously again).
  bool isOnEngineQueue() const { return queue->isCurrent(); }

  // Ends every change of currentState: saves filter_state.json and then
  // state.json, unless a committed removal made the engine inert.
  void persistState();
  // Turns blocking on by the engine itself (clock tamper, energy backstop,
  // threshold timer).
  void engage();

  // --- Apply and publish ---------------------------------------------------------

  void applyBlocking();
  void removeBlocking();
  void projectFilterState();

  // --- Process tick and clock tamper -----------------------------------------------

  void processTick();
  bool detectBackwardClockJump();

  // --- Energy threshold and calendar timers -------------------------------------------

  double autoTrackNow() const;
  double liveEnergy() const;
  // What is blocked now, in the words of the log's state lines, at this
  // balance.
  std::string blockedWords(double energy);
  void scheduleThresholdTimer(const EnergyFormula &formula);
  void thresholdTimerFired(const EnergyFormula &formula);
  void scheduleCalendarBlockTimer(const BlockingStateData &frame);

  // --- Liveness ---------------------------------------------------------------------

  // How long a ping waits for the engine queue before it answers not alive.
  static constexpr double livenessTimeoutSeconds = 2;
  // Never on the engine queue. True once the engine queue has run a no-op
  // posted by this call or a concurrent one; false when that takes longer
  // than `timeoutSeconds`. Concurrent probes share one trip through the queue.
  bool livenessProbe(double timeoutSeconds = livenessTimeoutSeconds);

  // --- Status reply ---------------------------------------------------------------------

  // Never on the engine queue: each is one synchronous trip through it. The
  // snapshot carries the proxy port and the web-config flag as well, so a
  // status poll needs only it. `begun` is called on the engine queue at the
  // moment the snapshot describes, before it is taken.
  StatusSnapshot statusSnapshot(const std::function<void()> &begun = {});
  // Engine queue only, from a status read as it begins: whether the polls
  // that joined the read may take it. Not when engine work waits behind the
  // read: a poll may have been told of that work before it came.
  bool statusReadMayBeShared() const;
  std::optional<std::uint16_t> meteredProxyBoundPort();
  bool hasSyncedWebConfig();

  // --- Backend sync and fail-closed -------------------------------------------------

  void syncTimerFired();
  void syncTick();
  // Any thread; returns at once.
  void forceSync();
  // The start-up poll, on the calling thread.
  void syncBlockingSynchronously();
  void handleSyncFailure(const BackendError &error);

  // --- Frame ingest ----------------------------------------------------------------

  bool updateState(const BlockingStateData &frame, StateSource source, bool recovery,
                   std::optional<double> getDispatchedAtMono);

  // --- Server events, identity, account deletion ------------------------------------------

  void startSSE();
  void installSSEHandlersOnce();
  // `sourceIdentityGen` is the account epoch the stream was opened for.
  void handleSSEEvent(const SSEClient::SSEEvent &event, const std::string &sourceToken,
                      std::int64_t sourceIdentityGen);
  // Any thread; return at once. An empty token or key is refused: it is no
  // credential, and storing it would send "Token " with every request.
  void setAuthToken(const std::string &token, const std::string &deviceId);
  void setDeviceToken(const std::string &key, const std::string &deviceId);
  void bumpAccountEpoch(AccountEpochBumpReason reason);
  void bumpIdentityGeneration();
  // The close of each app session at the earlier of its re-block time and `now`.
  static std::vector<SettleClose> settleCloses(const std::vector<AutoTrackSessionState> &sessions,
                                               double now);
  // Closes an old identity's app sessions with that identity's token, retried
  // like the web settles.
  void settleSessionsBestEffort(const std::vector<AutoTrackSessionState> &sessions,
                                const std::string &token, double now, const std::string &reason);
  void attemptIdentityWebSettle(const std::string &sessionId);
  void attemptIdentityAppSettle(const std::string &sessionId);
  void clearWebStateForIdentityChange(const std::optional<std::string> &oldToken, double now,
                                      const std::string &reason);
  void settleWebSessionsBestEffort(const std::vector<WebAutoTrackSessionState> &sessions,
                                   const std::string &token, double now, const std::string &reason);
  bool accountDeletionLatched() const;
  void armAccountDeletionProbe();
  void accountDeletionProbeTick();
  void dispatchAccountDeletionProbe();
  // `probeNumber` is the number dispatchAccountDeletionProbe() gave the probe:
  // only the newest probe's result may end the one in flight.
  void applyAccountDeletionProbeResult(const BackendResult<AccountDeletionStatus> &result,
                                       const std::string &token, std::int64_t dispatchAccountEpoch,
                                       std::int64_t probeNumber);
  void applyConfirmedAccountDeletion();
  void dispatchRecoverySync(const std::string &token);
  void unlatchAccountDeletionLocked();
  void resetEnforcementConfigLocked();

  // --- Lock-in reporting -------------------------------------------------------------------

  struct LockInSnapshot {
    std::optional<LockInCredential> credential;
    bool enforcing = false;
  };
  // What the lock-in reporter reports under, read on the engine queue (inline
  // when already there). The engine never waits on the reporter.
  LockInSnapshot lockInSnapshot();

  // --- Auto-track sessions ---------------------------------------------------------------

  void autoTrackTick();
  void webAutoTrackReconcile(std::optional<WebEnergySnapshot> energy);
  void webHeartbeatTick();
  WebEnergySnapshot frameEnergySnapshotLocked(const BlockingStateData &frame) const;
  bool webConfigGenVerdictLocked(std::optional<std::int64_t> enforcementGen);
  WebLeaseIngest ingestWebLeaseTokenLocked(
      std::optional<std::int64_t> stateGen,
      const std::optional<std::vector<BlockingStateData::ActiveSession>> &active,
      bool strictlyNewer);
  void reconcileAppSessionMembership(const BlockingStateData &frame,
                                     std::optional<double> getDispatchedAtMono);
  void reconcileOrphanedWebSessions(const BlockingStateData &frame, bool leaseAccepted);
  void reconcileOrphanedAppSessions(const BlockingStateData &frame);
  void logWebReblockDiagnosisLocked(const std::optional<WebReblockDiagnosisFrame> &frame);
  void clearWebStopHoldsLocked(const std::string &reason);

  // --- Browser sensors of metered web use ------------------------------------------------

  using SensorInstance = qm::SensorInstance;
  // Any thread: a report or goodbye within bounds is taken into the records
  // at once, so its sender learns whether it was taken or ignored (out of
  // order, or for no known instance); its log lines and the reconcile it
  // calls for are posted to the engine queue. One outside the bounds is
  // refused with its reason and never reaches the records.
  SensorAnswer applyMeteredOpenSet(MeteredSensorReport report);
  SensorAnswer applyMeteredSensorGone(std::uint32_t account, const std::string &instance,
                                      std::int64_t maxSeq);
  // Posts what an ingest calls for; `pinFor` names the instance of a taken
  // report, whose failed queries may pin held domains in the log.
  SensorAnswer answerIngest(MeteredSensors::Ingest ingest, std::optional<std::string> pinFor);
  // The open, chargeable metered domains of the live sensors; forgets quiet
  // sensors on the way. Sensor ages run on the monotonic clock.
  std::set<std::string> effectiveOpenMeteredParents();
  std::vector<WebAutoTrackManager::HoldSensorView> liveHoldSensorViewsLocked();
  void scheduleSensorReconcileLocked();

  // --- Web session OPEN ----------------------------------------------------------------

  // What one web OPEN was dispatched under; its completion is judged by it.
  struct WebOpenDispatch {
    std::string domain;
    std::string deviceId;
    std::string token;
    std::optional<std::string> base;
    std::int64_t opToken = 0;
    std::int64_t identityGen = 0;
    std::int64_t hardDenyGen = 0;
    std::int64_t depletionGen = 0;
    bool syncing = false;
    double dispatchedAt = 0; // monotonic
  };
  bool performWebOpen(const std::string &domain);
  void completeWebOpen(const WebOpenDispatch &open,
                       const BackendResult<AutoTrackWebOpenOutcome> &result);
  bool applyWebOpenSuccess(const WebOpenDispatch &open, const AutoTrackOpenResult &answer);
  void bestEffortCloseOrphanWebSession(const std::string &sessionId, const std::string &token,
                                       const std::optional<std::string> &base);
  // The two timing lines of the web lane; read once from the environment.
  bool webLaneTiming = webLaneTimingEnabled();
  // OPENs of a domain that failed, were refused or closed at once wait
  // before the next, so a backend that keeps saying no is not asked every
  // step: the first wait outlasts one reconcile interval.
  static constexpr double webOpenRetryFirstDelay = 10;
  CloseRetryBackoff webOpenBackoff{webOpenRetryFirstDelay};

  // --- App auto-track sessions: step, OPEN, CLOSE --------------------------------------

  // Session traffic (app and web OPENs, CLOSEs, heartbeats, settles) runs here, off the sync queue,
  // so a stalled backend cannot delay the polls that fail closed.
  static constexpr const char *sessionQueueName = "com.corvanta.daemon.session";
  std::shared_ptr<dispatch::SerialQueue> sessionQueue;

  void applyAutoTrackDecision(const AppKillEnforcer::RunningApps &snapshot);
  void expireAutoTrackTombstones();
  void scheduleAutoTrackTimer();
  void performAutoTrackOpen(const std::string &bundleId);
  std::string autoTrackOpenRequestId(const std::string &bundleId);
  void clearAutoTrackOpenRequestId(const std::string &bundleId);
  // One HTTP attempt of an app OPEN and what it was dispatched under.
  struct AutoTrackOpenAttempt {
    std::string bundleId;
    std::string deviceId;
    std::string token;
    std::string requestId;
    std::int64_t dispatchIdentityGen = 0;
    std::int64_t opToken = 0;
    int attempt = 0; // 0 for the first
  };
  void dispatchAutoTrackOpenAttempt(const AutoTrackOpenAttempt &open);
  void handleAutoTrackOpenOutcome(const BackendResult<AutoTrackOpenResult> &result,
                                  const AutoTrackOpenAttempt &open);
  // The identity generation, token and device id are still those of `open`.
  bool autoTrackOpenIdentityHolds(const AutoTrackOpenAttempt &open) const;
  bool applyAutoTrackOpenSuccess(const std::string &bundleId, const std::string &deviceId,
                                 const AutoTrackOpenResult &result, int duration,
                                 std::int64_t dispatchIdentityGen);
  bool processAutoTrackOpenFailure(const std::string &bundleId, const BackendError &error,
                                   std::int64_t dispatchIdentityGen);
  static bool isRetryableOpenError(const BackendError &error);
  void clearAutoTrackOpeningMarker(const std::string &bundleId, std::int64_t opToken);
  void performAutoTrackClose(const AutoTrackManager::Close &close);
  void settleConfirmedAutoTrackClose(const std::string &sessionId);
  // Removal hold of a session CLOSE; `lane` is "app" or "web".
  bool closeHeldForHandover(const std::string &sessionId, double openedAt, bool adopted,
                            const std::string &lane);

  // An enumeration for the step is queued or running: the next tick skips its own.
  bool autoTrackEnumerationPending = false;
  // Failed CLOSEs wait before they are sent again, per session.
  CloseRetryBackoff autoTrackCloseBackoff;

  // --- App blocking --------------------------------------------------------------------

  // The blocked apps' kill scan of the tick, under the state of now.
  void dispatchBlacklistScan();
  void dispatchFencedKillScan(KillDecisionContext::Kind kind, const std::vector<std::string> &apps,
                              const std::string &tag, KillFence fence,
                              std::optional<AppRejectionReason> openFailureReason);
  bool killStillEligible(const Candidate &candidate, KillFence fence,
                         const KillDispatchContext &context) const;
  AutoTrackShadowingSets autoTrackShadowing() const;
  AutoTrackEligibilitySnapshot
  autoTrackEligibilitySnapshot(const std::optional<std::set<std::string>> &shadowedTracked) const;
  void recordRejectionFeedback(const std::vector<Candidate> &signalled, KillFence fence,
                               std::optional<AppRejectionReason> openFailureReason);
  std::optional<std::pair<std::string, AppRejectionReason>>
  rejection(const Candidate &candidate, KillFence fence,
            std::optional<AppRejectionReason> openFailureReason) const;

  // --- Metered proxy ---------------------------------------------------------------------

  void invalidateProxyResolverIfSetsChangedLocked();
  // The digest of the effective hard list and the tracked domains, in order.
  std::string proxyResolverSetsDigest() const;
  // proxyResolverSetsDigest(), taken afresh only when the hard domains'
  // sources changed since the key was last taken (both sets derive from them
  // alone); records the sources it stands for.
  std::string proxyResolverSetsKeyLocked();
  // Runs the installed invalidation on its own queue; none installed: nothing.
  void invalidateProxyResolver();
  void tightenWebPolicyIfHardSetGrewLocked();
  void refreshMeteredPrefixSet();
  // The metered domains' fresh answers, back from the I/O queue.
  void storeMeteredResolution(const std::vector<std::string> &domains,
                              const DomainResolution::Answers &fresh);
  void tryResolvePendingMints();
  void failAllPendingMintsLocked(const std::string &reason);
  void installProxyResolverInvalidator(std::function<void()> invalidate);
  void installTunnelRenewalAuthorizer();
  void startMeteredProxy();
  // The policy generation as proxy threads read it; the smallest integer once
  // the engine is gone, which no admitted tunnel carries.
  static std::function<std::int64_t()>
  publishedGenerationReader(std::weak_ptr<BlockingEngine> engine);

  // --- Metered tunnel admission and renewal ------------------------------------------------

  using WebTunnelAuthorization = qm::WebTunnelAuthorization;
  using WebAuthConjunct = qm::WebAuthConjunct;
  // What a live tunnel was admitted under, for its renewal.
  struct RenewalBinding {
    std::string sessionId;
    std::int64_t policyGeneration = 0;
  };

  WebTunnelAuthorization webTunnelAuthorizationLocked(const std::optional<std::string> &host,
                                                      double now,
                                                      const std::optional<RenewalBinding> &renewal);
  // Sensor ages run on the monotonic clock, so no time is passed. Only the
  // conditions a renewal adds (sensor, beaconRelease); the record holds the rest.
  bool webConjunctHoldsLocked(WebAuthConjunct conjunct, const std::optional<std::string> &domain);
  // What admission reads of the engine now, and its publication for the proxy
  // threads (after every engine task, through the engine queue's epilogue).
  WebTunnelAdmissionRecord webTunnelAdmissionRecordLocked();
  void publishWebTunnelAdmissionRecordLocked();
  MeteredProxyServer::TunnelAdmission
  webTunnelAdmissionLocked(const MeteredProxyCore::Capability &capability, const std::string &host);
  // The first admission or grant of a session fixes the generations its
  // tunnels live under; an existing fence is kept.
  void fenceWebTunnelSessionLocked(const std::string &sessionId,
                                   const WebTunnelGenerations &generations);
  // For the proxy's connection threads: decides at once against the published
  // record, and hops onto the engine queue only to store the session's fence.
  MeteredProxyServer::TunnelAuthorizer makeTunnelAuthorizer();

  // --- Capability minting ------------------------------------------------------------------

  static constexpr double pendingMintDeadline = 4.0;
  // Any thread. The completion runs exactly once, on the engine queue (or at
  // once when the engine is gone): the capability, or nullopt when denied.
  void mintCapability(const std::string &nonce, const std::string &dest,
                      MintCompletion::Function completion);
  // The engine-queue part of mintCapability: answers or parks the request.
  void mintOrParkLocked(const std::string &nonce, const std::string &dest,
                        const std::shared_ptr<MintCompletion> &completion);
  std::optional<std::string> mintImmediatelyLocked(const std::string &nonce,
                                                   const std::string &dest);
  void kickWebOpenForMint(const std::string &domain, const std::string &tag);
  void timeoutPendingMint(const std::string &domain, const std::string &id);
  void grantSensorRetryToPendingMintsLocked(const std::string &domain);
  void kickPendingMintsPresentInSensorLocked(const std::optional<std::set<std::string>> &domains);
  // "mint_capability mint[<first 8 characters of the nonce>]", safe to log.
  static std::string mintLogTag(const std::string &nonce);

  // --- Outage beacons ----------------------------------------------------------------------

  void beaconV2StartupHygiene();
  void reconcileBeaconRelease();
  void startBeaconPollingIfNeeded();
  void beaconArmK2IfNeeded();
  void beaconClearK2OnSuccess();
  void onBeaconBackendSyncSucceeded();
  void pollBeaconsOnce();
  void ingestBeaconRoundBatch(const std::vector<BeaconRound> &rounds, double receiptMono);
  void foldV2Round(const V2Round &round, double mono, double wall,
                   const std::optional<std::string> &witnessBoot);
  BeaconLeaseV2::PhaseV2 hydratePhaseV2(const BeaconWitnessRecord &record, double mono,
                                        const std::optional<std::string> &witnessBoot) const;
  // The outage chain's origin in store seconds, while it is live for this
  // boot and environment and younger than the last success.
  std::optional<double>
  beaconLiveK2OriginStoreBase(const BeaconWitnessRecord &record,
                              const std::optional<std::string> &witnessBoot) const;
  void logBeaconGate(const std::vector<BeaconRound> &rounds, double mono,
                     const std::optional<std::string> &witnessBoot);
  void beaconQuarantineCorruptWitnessIfNeeded();
  void enterOutageRelease();
  void exitOutageRelease();
  // The boot id: decimal seconds of the kernel boot time; nullopt when unknown.
  std::optional<std::string> bootTimeval() const;
  // "staging" for a dev daemon, "prod" otherwise.
  std::string beaconWitnessEnv() const;
  // For the status reply; engine queue.
  BeaconReleaseStatus beaconReleaseStatus() const;

  // --- Removal hooks -----------------------------------------------------------------------

  // What removal reads and changes (RemovalEngineHooks).
  std::optional<RemovalCredential> removalCredential() override;
  std::pair<std::optional<RemovalCredential>, std::optional<std::string>>
  removalCredentialWithAccount() override;
  std::optional<RemovalPendingState> removalPending() override;
  RemovalFencedWrite setRemovalPending(const std::optional<RemovalPendingState> &record,
                                       const std::string &ifOwner) override;
  std::optional<RemovalAwaitingCommit> removalAwaitingCommit() override;
  RemovalFencedWrite setRemovalAwaitingCommit(const RemovalAwaitingCommit &record) override;
  void clearRemovalAwaitingCommit(std::int64_t id) override;
  std::optional<RemovalPath2State> removalPath2() override;
  bool setRemovalPath2(const std::optional<RemovalPath2State> &record) override;
  RemovalDeletionLatch removalAccountDeletion() override;
  void setRemovalAuthInvalid(bool invalid) override;
  bool fenceForRemovalCommit(const RemovalCredential &readWith) override;
  bool fenceForRowlessRemovalCommit(RemovalRowlessKind kind,
                                    const std::function<bool()> &neverEnrolled) override;
  void enterInertTeardown(bool preserveSessions) override;
  bool teardownSync(double timeoutSeconds) override;
  std::vector<std::string> removalSessionIds() override;
  void forgetSessionsSettledByTeardown(const std::set<std::string> &sessionIds) override;
  void setRemovalHandoverObligations(std::vector<RemovalHandoverObligation> obligations) override;

  // How long the inert boot lets the teardown take.
  static constexpr double removalBootTeardownTimeoutSeconds = 30;
  void bootInertForCommittedRemoval();
  // Engine queue only: clears and returns the pending removal, which belongs
  // to the credential being replaced.
  std::optional<RemovalPendingState> dropRemovalOwnershipForCredentialChangeOnQueue();
  std::optional<RemovalCredential> removalCredentialOnQueue() const;
  RemovalDeletionLatch removalDeletionLatchOnQueue() const;
  void enterInertTeardownOnQueue(bool preserveSessions);
  // The engine-queue step of teardownSync.
  void teardownSyncOnQueue();
  // Runs `body` on the engine queue: inline when already there.
  template <typename Body> auto onEngineQueue(Body &&body) -> decltype(body()) {
    if (isOnEngineQueue()) {
      return body();
    }
    if constexpr (std::is_void_v<decltype(body())>) {
      queue->sync([&] { body(); });
    } else {
      std::optional<decltype(body())> result;
      queue->sync([&] { result.emplace(body()); });
      return std::move(*result);
    }
  }

  // onEngineQueue() for a body that only reads engine state: no epilogue
  // follows it (the record it publishes cannot have changed), and it is not
  // counted, since it changes nothing a count guards.
  template <typename Body> auto readOnEngineQueue(Body &&body) -> decltype(body()) {
    if (isOnEngineQueue()) {
      return body();
    }
    std::optional<decltype(body())> result;
    queueWithEpilogue->syncReading([&] { result.emplace(body()); });
    return std::move(*result);
  }

  // --- Helpers -------------------------------------------------------------------------------

  void log(std::string_view line) const;
  // A Double as the log lines print it: shortest round-trip form, with ".0"
  // for whole numbers ("10.0", "2.5").
  static std::string doubleText(double value);
  const std::string &statePath() const { return environment_.statePath; }
  const Environment &environment() const { return environment_; }

  // --- Stored properties: core -------------------------------------------------------------

  BlockingState currentState;
  std::optional<bool> lastCalendarBlocking;
  // Counts its work, so the status read can tell that nothing ran since the last.
  std::shared_ptr<dispatch::TaskCountingQueue> queue;
  // Beneath `queue`: runs the admission record's publication after each task.
  std::shared_ptr<dispatch::SerialQueueWithEpilogue> queueWithEpilogue;
  std::shared_ptr<dispatch::SerialQueue> processQueue;
  std::shared_ptr<dispatch::SerialQueue> contentQueue;
  std::shared_ptr<dispatch::SerialQueue> syncQueue;
  std::shared_ptr<dispatch::SerialQueue> ioQueue;
  std::shared_ptr<dispatch::ConcurrentQueue> webOpenQueue;
  std::int64_t stateUpdateGeneration = 0;
  std::unique_ptr<dispatch::Timer> syncTimer;
  std::unique_ptr<dispatch::Timer> processTimer;
  std::unique_ptr<dispatch::Timer> thresholdTimer;
  std::unique_ptr<dispatch::Timer> calendarBlockTimer;
  std::optional<EnergyFormula> currentFormula;
  std::shared_ptr<const SystemClock> clock;
  std::optional<EnergyClockAnchor> energyAnchor;
  std::optional<double> lastObservedWall;
  std::optional<double> lastObservedMonotonic;
  bool clockTamperLatched = false;
  bool inStartup = false;
  bool removalInert = false;
  // The liveness fields are guarded by livenessLock, not by the queue.
  std::mutex livenessLock;
  bool livenessProbeInFlight = false;
  std::vector<std::shared_ptr<dispatch::Semaphore>> livenessWaiters;
  std::int64_t livenessQueueSyncRuns = 0;
  std::int64_t blockGeneration = 0;

  // --- Stored properties: backend sync, identity and account ----------------------------------

  bool didSyncWebConfig = false;
  bool isSyncing = false;
  bool forceResyncPending = false;
  int staleTokenResyncAttempts = 0;
  std::optional<std::int64_t> syncedEnforcementGen;
  std::optional<std::string> syncedUserId;
  std::int64_t identityGeneration = 0;
  std::int64_t accountEpoch = 0;
  bool authTokenInvalid = false;
  AccountDeletionConsumer accountDeletionConsumer;
  // The number of the newest probe dispatched.
  std::int64_t accountDeletionProbeSerial = 0;
  bool recoverySyncInFlight = false;
  std::optional<double> lastSyncMonotonic;
  std::shared_ptr<SSEClient> sseClient;
  std::optional<std::string> sseToken;
  bool sseHandlersInstalled = false;
  // Replaceable for tests only.
  BackendSyncFactory backendSyncFactory;

  // --- Stored properties: status feeds ----------------------------------------------------------

  ReminderBuffer reminderBuffer;
  AppRejectionBuffer appRejectionBuffer;
  TaskResumeBuffer taskResumeBuffer;
  LocalAlertBuffer localAlertBuffer;
  DepletionFeedbackBuffer depletionFeedback;
  // What the status snapshots share of currentState.
  StatusView statusView;

  // --- Stored properties: auto-track sessions ----------------------------------------------------

  std::unique_ptr<dispatch::Timer> autoTrackTimer;
  std::map<std::string, std::int64_t> autoTrackOpeningInFlight;
  std::set<std::vector<std::string>> autoTrackLastChains;
  std::int64_t autoTrackOpenOpSeq = 0;
  std::set<std::string> autoTrackClosingInFlight;
  std::unique_ptr<dispatch::Timer> webAutoTrackTimer;
  std::unique_ptr<dispatch::Timer> webHeartbeatTimer;
  std::map<std::string, std::int64_t> webOpeningInFlight;
  std::int64_t webOpenOpSeq = 0;
  std::set<std::string> webClosingInFlight;
  std::vector<std::string> recentlyRemovedWebSessionIds;
  std::map<std::string, PendingIdentityWebSettle> pendingIdentityWebSettles;
  // App-session closes still to be settled for an old identity; `domain`
  // holds the app's bundle id.
  std::map<std::string, PendingIdentityWebSettle> pendingIdentityAppSettles;
  double identityWebSettleRetryBaseDelay = 5;
  // The browser sensors' records, by account and instance id. Reports are taken on the
  // control socket's handlers and read on the engine queue, so the records
  // have a lock of their own; nothing else is taken while it is held, except
  // engine state read by the engine queue's own readers.
  std::mutex sensorsLock;
  MeteredSensors::Instances openMeteredByInstance = MeteredSensors::noInstances();
  // Reports never set the reconcile's pace: one runs at most every
  // `sensorReconcileMinInterval` seconds, the rest fold into the next.
  bool sensorReconcileScheduled = false;
  std::optional<double> lastSensorReconcileAt;
  static constexpr double sensorReconcileMinInterval = 1;
  std::vector<std::string> lastMeteredShouldServe;
  std::set<std::string> syncedWebLeaseIds;
  std::set<std::string> syncedWebReblockRequestedIds;
  WebAutoTrackManager::DiagnosticLogLimiter webReblockSkipLog{512, std::nullopt};
  WebAutoTrackManager::DiagnosticLogLimiter webLeaseDiscardLog{512, 600.0};
  std::function<void(const std::string &)> webDiagnosticLog;
  // Monotonic seconds of the last accepted lease: its freshness is judged on
  // the one clock no wall-clock step or anchor change moves.
  std::optional<double> lastLeaseIngestAt;
  std::map<std::string, std::int64_t> webInvariantForcedFor;
  std::map<std::string, std::int64_t> appInvariantForcedFor;
  // Tags of the periodic kill scans queued or running: at most one each.
  std::set<std::string> killScansInFlight;
  // Periodic scans skipped while one of their tag was in flight: run once it
  // ends, so what started meanwhile waits for no further tick.
  std::set<std::string> killScansWanted;
  // Tags of the periodic kill scans whose content reads are queued or
  // running: a scan dispatched meanwhile decides without reading, and what
  // waits for content waits for a later scan.
  std::set<std::string> killReadsInFlight;
  // Scans that left unread what waited for reads, those reads in flight:
  // once they end, the state of now is scanned with its reads at once.
  std::set<std::string> killReadsWanted;
  std::map<std::string, double> appSessionRecordedAtMono;
  std::map<std::string, double> autoTrackTombstoneConfirmedAt;
  double autoTrackTombstoneLifetime = 6;
  std::int64_t webDepletionGeneration = 0;

  // --- Stored properties: metered proxy
  // -------------------------------------------------------------

  // Per web session: (identity generation, hard-deny generation).
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> webTunnelFenceBySession;
  std::map<std::string, std::vector<PendingMint>> pendingMintsByDomain;
  std::optional<std::string> lastWebMeteringOwner;
  std::int64_t webHardDenyGeneration = 0;
  std::shared_ptr<MeteredProxyCore> meteredProxyCore;
  std::shared_ptr<TunnelRegistry> tunnelRegistry;
  std::shared_ptr<MeteredProxyServer> meteredProxyServer;
  std::optional<std::uint16_t> meteredProxyPort;
  std::int64_t policyGeneration = 0;
  // Read from any thread.
  std::shared_ptr<PublishedGeneration> publishedPolicyGeneration;
  std::shared_ptr<PublishedWebTunnelAdmissionRecord> publishedWebTunnelAdmissionRecord =
      std::make_shared<PublishedWebTunnelAdmissionRecord>();
  EffectiveHardDomainsMemo webTunnelHardDomains;
  // Guarded by proxyResolverInvalidateLock.
  std::function<void()> proxyResolverInvalidate;
  std::mutex proxyResolverInvalidateLock;
  std::shared_ptr<dispatch::SerialQueue> proxyResolverInvalidationQueue;
  PackedSortedNames hardSetAtLastTighten;
  // A digest of the sets the proxy resolver last saw, in stored order: the
  // policy's names are not held once more for a comparison.
  std::optional<std::string> proxyResolverSetsKey;
  // The memo's sources when the key was taken: while the memo still holds
  // them, the state's sources are those and the key stands, without
  // deriving the hard list again at every poll.
  std::shared_ptr<const HardDomainSources> proxyResolverSetsSources;

  // --- Stored properties: outage beacons
  // --------------------------------------------------------------

  std::vector<BeaconClient> beaconClients;
  bool beaconReleaseActive = false;
  std::unique_ptr<dispatch::Timer> beaconPollTimer;
  bool beaconPollInFlight = false;
  std::optional<std::string> beaconExitReasonHint;
  std::optional<std::int64_t> beaconExitLeaseIdHint;
  BeaconLeaseV2::PhaseV2 beaconPhaseV2 = BeaconLeaseV2::PhaseV2::idle();
  std::optional<double> beaconV2ReceiptDeadlineMono;
  BeaconWitnessStore beaconWitnessStore;
  std::optional<double> beaconV2ReleaseSinceWall;
  std::optional<double> beaconV2ReceiptDeadlineWall;
  std::optional<double> beaconLastK2SuccessStoreMono;

  // --- Stored properties: removal
  // ------------------------------------------------------------------------

  std::vector<RemovalHandoverObligation> removalHandoverObligations;
  std::set<std::string> handoverHeldLogged;
  std::function<void()> removalFrameObserver;
  std::function<void()> removalAccountObserver;
  std::optional<std::string> removalAuthToken;
  std::optional<RemovalAwaitingCommit> removalAwaiting;
  std::function<void(const std::optional<RemovalPendingState> &)> removalCredentialChangeObserver;

  // --- Web auto-track lane (its heartbeats and CLOSEs use `sessionQueue`) ------------------

  WebAutoTrackManager::Decision webAutoTrackDecisionLocked(double now,
                                                           std::optional<WebEnergySnapshot> energy);
  WebEnergySnapshot liveWebEnergySnapshotLocked() const;
  bool webCanOpenLocked(bool canRemainOpen) const;
  // The tunnel cut: a new policy generation, published, then every tunnel of
  // the sessions reset.
  void cutWebTunnelsLocked(const std::set<std::string> &sessionIds);
  void performWebClose(const WebAutoTrackManager::Close &close);
  void webRowRemovedLocked(const std::string &sessionId,
                           const std::optional<std::string> &closeReason, const std::string &source,
                           bool reconcile);
  void noteWebSessionRemovedLocked(const std::string &sessionId);
  void webScopedHardDenyLocked(const std::string &reason);
  void recordWebDepletionFeedbackLocked(const std::string &domain);
  // Stop holds and the browser sensors' view, as far as this lane needs them.
  std::set<std::string> heldWebDomainsLocked() const;
  bool createWebStopHoldIfArmedLocked(const std::string &domain, const std::string &sessionId,
                                      WebHoldCause cause, double now, bool logNotArmed);
  bool reevaluateWebStopHoldsLocked();
  void failPendingMintsLocked(const std::string &domain, const std::string &reason);

  static constexpr std::size_t recentlyRemovedWebSessionCap = 256;
  static constexpr double webLeaseFreshSeconds = 150;
  // Sessions whose heartbeat is queued or running: at most one each.
  std::set<std::string> webHeartbeatInFlight;
  CloseRetryBackoff webCloseBackoff;

private:
  BlockingEngine(std::shared_ptr<const SystemClock> clock,
                 std::shared_ptr<TunnelRegistry> tunnelRegistry, Environment environment);

  void startOnQueue();
  void createRepeatingTimers();
  // The two metered-proxy notifications every apply and remove starts with.
  void noteListChangeForProxy();
  // The result of a periodic poll, back on the engine queue.
  void handleSyncResult(BackendResult<BlockingStateData> result, const std::string &clientBaseURL,
                        const std::string &token, std::int64_t dispatchGeneration,
                        std::int64_t dispatchEpoch, double dispatchedAtMono);
  void failClosedIfOverdue();
  // Apply cycle: resolution on the I/O queue, store on the engine queue.
  struct ApplyRequest;
  struct ApplyResult;
  void resolveForApply(ApplyRequest request);
  void storeResolution(ApplyResult result);
  // An apply some of whose names went unanswered asks for them again, until
  // every one is answered or a newer apply or remove takes over.
  void retryUnsettledResolution(std::int64_t generation, int attempt, std::set<std::string> domains,
                                std::set<std::string> floorHosts);
  void reportUnsettledResolution(const ApplyResult &result, double retryInSeconds);
  // Takes the batch's names and answers, so they are freed before the save.
  void storeResolvedAddresses(std::vector<std::string> domains, DomainResolution::Answers fresh);
  std::weak_ptr<BlockingEngine> weakSelf() { return weak_from_this(); }
  // The last hop of a kill scan, back on the engine queue.
  // The parts of a scan, in the order they come: the matches known before
  // the openers' checks, the rest known without reading content (of a scan
  // that left unread what waited for reads: `lastKnownLeftUnread`), and
  // those known once read.
  enum class KillScanPart : std::uint8_t { known, lastKnown, lastKnownLeftUnread, read };
  void executeKillScan(const std::vector<Candidate> &candidates, const std::string &tag,
                       KillFence fence, const KillDispatchContext &context,
                       std::optional<AppRejectionReason> openFailureReason, bool periodic,
                       KillScanPart part);
  void signalEligible(const std::vector<Candidate> &candidates, const std::string &tag,
                      KillFence fence, const KillDispatchContext &context,
                      std::optional<AppRejectionReason> openFailureReason);

  // Identity changes, on the engine queue.
  void setAuthTokenOnQueue(const std::string &token, const std::string &deviceId);
  void setAuthTokenWhileLatched(const std::string &token, const std::string &deviceId);
  // A token change: the old token's device credential is put by, and the new
  // token's own, from when it was signed in before, comes back.
  void signOutDevice(const std::string &oldToken);
  void signInDevice(const std::string &token, const std::string &givenDeviceId);
  void setDeviceTokenOnQueue(const std::string &key, const std::string &deviceId);
  void recordEnrollment(const std::string &reason);
  // One close owed by an old identity: queued once per session, retried with
  // capped back-off until settled, refused or out of time.
  enum class SettleKind { app, web };
  void queueIdentitySettle(SettleKind kind, PendingIdentityWebSettle settle);
  void attemptIdentitySettle(SettleKind kind, const std::string &sessionId);
  void finishIdentitySettle(SettleKind kind, const std::string &sessionId,
                            const BackendResult<std::string> &result);
  void handleRecoverySyncResult(const BackendResult<BlockingStateData> &result,
                                const std::string &clientBaseURL, const std::string &token,
                                std::int64_t dispatchEpoch);

  Environment environment_;
};

} // namespace qm
