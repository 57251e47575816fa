#pragma once

#include "base/dispatch/SerialQueue.h"
#include "base/dispatch/Timer.h"
#include "daemon/apps/AppPresence.h"
#include "daemon/apps/AppPresencePolicy.h"
#include "daemon/apps/AppPresenceWatcher.h"
#include "daemon/backend/RemovalBackend.h"
#include "daemon/control/AppPeerSightings.h"
#include "daemon/control/LenientServeLedger.h"
#include "daemon/core/DaemonMode.h"
#include "daemon/dns/FilterStatePublisher.h"
#include "daemon/removal/EnrollmentMarker.h"
#include "daemon/removal/RemovalAppControl.h"
#include "daemon/removal/RemovalAppStatus.h"
#include "daemon/removal/RemovalEngineHooks.h"
#include "daemon/removal/RemovalFiles.h"
#include "daemon/removal/RemovalHandovers.h"
#include "daemon/removal/RemovalHelperSpawn.h"
#include "daemon/removal/RemovalMarker.h"
#include "daemon/removal/RemovalNotifier.h"
#include "daemon/removal/RemovalOwnership.h"
#include "platform/CommandRunner.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm {

// The daemon's one owner of a protected removal. On its own queue, every
// 15 s (and once at start), it carries a committed removal marker through
// its checkpoints on disk to the finisher, or, without a marker, settles the
// acknowledgements earlier installations handed over. Everything that must
// survive a restart is on disk; each tick re-derives its work from there.
class RemovalCoordinator : public RemovalAppControl,
                           public std::enable_shared_from_this<RemovalCoordinator> {
public:
  using RowlessKind = RemovalRowlessKind;

  static constexpr const char *kQueueName = "com.corvanta.daemon.removal-coordinator";
  static constexpr double kTickSeconds = 15;
  static constexpr double kLenientWindowSeconds = 10;
  static constexpr double kAckFirstBackoff = 15;
  static constexpr double kAckSlowestCadence = 300;
  static constexpr double kAckAbandonSeconds = 259200; // 72 hours
  static constexpr double kHelperFirstRetry = 60;
  static constexpr double kHelperLongestRetry = 3600;
  static constexpr double kFeedInterval = 300;
  static constexpr double kUrgentFeedInterval = 30;

  // Checkpoint names, in the order they are reached.
  static constexpr const char *kFlagSet = "flagSet";
  static constexpr const char *kEmptyWritten = "emptyWritten";
  static constexpr const char *kTeardownStarted = "teardownStarted";
  static constexpr const char *kTeardownVerified = "teardownVerified";
  static constexpr const char *kQuarantineSettled = "quarantineSettled";
  static constexpr const char *kPositivelyVerified = "teardownPositivelyVerified";
  static constexpr const char *kLenientServed = "lenientServed";

  // Every way the coordinator reaches outside itself.
  struct Env {
    DaemonMode mode = DaemonMode::prod;
    std::string stateDir;
    std::string markerPath;
    std::string lockPath;
    // Whether only root can have written the marker and the folders above
    // it: like the boot posture, the coordinator takes no other file as a
    // removal.
    std::function<bool(const std::string &path)> markerProtected;
    std::shared_ptr<RemovalEngineHooks> engine;
    // A new backend client for every call.
    std::function<std::shared_ptr<RemovalBackend>()> backend;
    std::shared_ptr<RemovalHelperSpawning> spawner;
    std::string program;
    // Whether the app is installed, given its last known bundle path.
    std::function<AppPresence(const std::optional<std::string> &)> appPresence;
    std::function<std::optional<RemovalNotifier::ConsoleUser>()> consoleUser;
    std::shared_ptr<platform::CommandRunner> notifyCommands;
    std::function<double()> now; // wall seconds since 1970
    // Both take the text without the "removal: " prefix; `report` also
    // reaches the crash reporter.
    std::function<void(std::string_view)> log;
    std::function<void(std::string_view)> report;
    double lockTimeout = 1;
    RemovalLock::Env lockEnv = RemovalLock::Env::real();
    double notifyTimeout = 15;
    std::shared_ptr<AppPeerSightings> peers;
    std::function<EnrollmentMarker::Status()> enrollment;
    // The continuous clock in seconds.
    std::function<double()> elapsedNow;
    // Seconds of the clock that stops while the machine sleeps.
    std::function<double()> awakeNow;
    std::shared_ptr<LenientServeLedger> lenientServes;
    // Runs the action on the queue once the delay has passed.
    std::function<void(const std::shared_ptr<dispatch::SerialQueue> &, double, dispatch::Task)>
        scheduleRecheck;
    // The same, for the presence scans of path 2.
    std::function<void(const std::shared_ptr<dispatch::SerialQueue> &, double, dispatch::Task)>
        schedulePresenceScan;
    // Watches on the folders the app can live in; none leaves path 2 to the
    // tick, sightings and the scans it schedules itself.
    std::shared_ptr<AppPresenceWatching> presenceWatcher;
    // The folders to watch, given the app's last known bundle path.
    std::function<std::vector<std::string>(const std::optional<std::string> &)> presenceWatchPaths;
    // The process's filter-state publisher, retired for good by a commit.
    std::shared_ptr<FilterStatePublisher> publisher;
    // The queue everything runs on; a real one named kQueueName when null.
    std::shared_ptr<dispatch::SerialQueue> queue;

    // The mode's paths and flavour, with the settings every daemon uses;
    // the caller fills in the engine and the outside services.
    static Env forMode(DaemonMode mode);
  };

  static std::shared_ptr<RemovalCoordinator> create(Env env);
  RemovalCoordinator(const RemovalCoordinator &) = delete;
  RemovalCoordinator &operator=(const RemovalCoordinator &) = delete;

  const std::shared_ptr<dispatch::SerialQueue> &queue() const { return queue_; }

  // Ticks at once and then every 15 s. Called once.
  void start();
  // One step; on the queue.
  void tick();

  // Observers of the engine; each only posts onto the queue.
  void nudgeFeed();
  void accountSynced();
  void noteCredentialChange(const std::optional<RemovalPendingState> &dropped);
  // Publishes on the queue and waits; for start-up, before the server runs.
  void publishStatusNow();
  // The status served to the app; any thread.
  RemovalAppStatus published() const override;

  std::optional<RemovalMarkerDoc> loadMarker() const;
  // Whether the app's disappearance may be acted upon: not while a regular
  // file is at the marker path, marker or not (the boot posture deals with
  // one that does not load).
  bool appDetectionMayRun() const;
  void stopWatching();

  // --- Commit and advance (on the queue) ---------------------------------------------
  void commit(const std::vector<std::int64_t> &actionIds, const RemovalCredential &readWith,
              double now);
  void commitWithoutRow(RowlessKind kind, double now);
  void advance(RemovalMarkerDoc doc, double now);
  // Seconds left of the window in which polling clients are served the
  // committed state before the finisher starts.
  double lenientRemaining(double commitAt, double wallNow, double elapsed);

  // --- Acknowledgements and handovers (on the queue) -----------------------------------
  // True when nothing more is owed for the document.
  bool ack(RemovalMarkerDoc &doc, const std::string &path, double now, bool isHandover);
  void ackHandovers(double now);
  bool recordHandedOver(const std::set<std::int64_t> &ids, double now);
  bool handOverPredatingRows(const std::set<std::int64_t> &ids, double now);
  void refreshHandoverObligations(double now);

  // --- The pending feed and ownership (on the queue) ---------------------------------
  void readFeedAndMaybeCommit(double now, const std::optional<RemovalCredential> &readWith);
  // False when a needed state.json write failed or a binding was refused.
  bool reconcilePending(const std::vector<RemovalAppliedRow> &pendingRows,
                        const std::vector<RemovalAppliedRow> &applied,
                        const RemovalCredential &credential, const std::set<std::int64_t> &excluded,
                        double now);
  void dropStaleAwaiting();
  void clearPending(const RemovalPendingState &record, const std::string &why,
                    const std::string &readBy, bool suppressRequeue);
  bool recordRequeueSuppression();
  std::optional<double> queuedRemaining(const RemovalPendingState &record, double now) const;

  // --- Queue and cancel requests ------------------------------------------------------
  // Any thread: stores the request and posts its processing.
  void enqueue(RemovalAppRequest request) override;
  void processAppRequests(double now);
  struct QueueOutcome {
    enum class Kind { queued, appliedInRequest, alreadyHeld, failed } kind = Kind::failed;
    std::string code; // for `failed`
  };
  QueueOutcome queue(RemovalOrigin origin, double now, const std::optional<std::string> &account);
  void processCancel(const std::optional<std::string> &owner, std::int64_t actionId,
                     const std::string &account, double now);
  // "rejected", "credential_invalid" (the engine's token is marked invalid)
  // or "unavailable".
  std::string requestErrorCode(const BackendError &error);

  // --- Path 2: the app's disappearance (on the queue) ----------------------------------
  static constexpr double kBackstopSeconds = 60;
  static constexpr double kPath2RetrySeconds = 86400;
  void detect(double now, bool backstop);
  void requestPresenceScan(double after);
  // The control server saw the app: a scan when that may change the verdict.
  void appPeerSighted();
  // A deleted account's latch decides before path 2 does: held, nothing is
  // done; committable, the rowless removal is committed. True when it decided.
  bool accountDeletionDecides(double now);
  void appGone(double now, bool edge);
  void appPresent(double now);
  bool finalScanConfirmsGone(double now, const std::string &before);
  void notifyQueued(const RemovalPendingState &record, double now);
  void notifyCannotQueue(double now);
  void pruneQueuedNotices(RemovalPath2State &record);

  // The ids the app's own request saw applied (for the blocking-off notice).
  std::set<std::int64_t> appliedInRequest;

private:
  explicit RemovalCoordinator(Env env);

  void createMarker(RemovalMarkerDoc doc, double now, const std::string &what,
                    const std::function<bool()> &fence, const std::function<void()> &refused);
  bool save(const RemovalMarkerDoc &doc, const std::string &path);
  bool setCheckpointAndSave(RemovalMarkerDoc &doc, const char *name, double at);
  bool ensureEmptyFilterState();
  bool filterStateIsEmpty() const;
  bool verifyTeardown(RemovalMarkerDoc &doc, double now);
  void maybeNotifyBlockingOff(RemovalMarkerDoc &doc, double now);
  // False when the advance must end here.
  bool serveLeniently(RemovalMarkerDoc &doc);
  void scheduleLenientRecheck(double after);
  void spawnHelperIfDue(double now);
  void noteHelperOutcome(const std::optional<std::string> &failure);

  void scheduleAckRetry(double now);
  bool ackAttemptDue(double now) const;
  // Starts or continues the run of unsettled answers; true once it lasted
  // 72 hours and the acknowledgements were given up.
  bool noteUnsettledRun(RemovalMarkerDoc &doc, const std::string &path, double now,
                        const std::string &answers, bool slowest);
  void clearFailingRun(RemovalMarkerDoc &doc, const std::string &path);

  void publishStatus();
  bool regularFileAtMarkerPath() const;

  Env env_;
  std::shared_ptr<dispatch::SerialQueue> queue_;
  std::unique_ptr<dispatch::Timer> timer_;
  bool started_ = false;

  std::optional<double> lastFeedReadAt_;
  bool feedNudged_ = false;
  bool fenced_ = false;
  std::optional<double> nextAckAttemptAt_;
  double nextAckDelay_ = 0;
  double ackBackoff_ = kAckFirstBackoff;
  std::set<std::int64_t> reportedRejections_;
  std::set<std::string> releasedHandovers_;
  std::set<std::string> pendingClockResets_;
  std::optional<double> lastSpawnAt_;
  std::optional<pid_t> helperPid_;
  double helperRetryInterval_ = kHelperFirstRetry;
  std::optional<std::string> lastHelperFailure_;
  std::optional<std::string> requestError_;
  std::optional<std::string> credentialChangedUnder_;
  bool requestOutstanding_ = false;
  bool watching_ = false;
  bool lenientRecheckPending_ = false;
  std::optional<std::pair<double, double>> lenientAnchor_; // commit time, elapsed deadline

  std::uint64_t pendingReconciles_ = 0;
  struct CancelRetry {
    std::int64_t actionId = 0;
    double nextAttemptAt = 0;
    double backoff = 0;
  };
  std::optional<CancelRetry> cancelRetry_;
  struct ServerRemaining {
    std::int64_t actionId = 0;
    double seconds = 0;
    double elapsedAt = 0;
  };
  std::optional<ServerRemaining> serverRemaining_;

  // Path 2.
  void handleVerdict(AppPresencePolicy::Verdict verdict, double now, bool finalScan);
  // Makes sure the disk decides soon after a sighting that masked it expires.
  void armSightingExpiryRescan(const std::optional<AppPeerSightings::Sighting> &masking,
                               AppPresence disk, double now);
  void runPresenceScan(std::uint64_t generation);
  bool absentEnoughToNotify(const RemovalPath2State &record);
  bool showNotice(const RemovalNotifier::Kind &kind, const RemovalNotifier::ConsoleUser &user);
  void backOffCancel(const RemovalPendingState &record);
  AppPresencePolicy presencePolicy_;
  std::optional<double> lastDetectAt_;
  bool wasGone_ = false;
  bool pauseRearmed_ = false;
  std::optional<AppPresencePolicy::Verdict> lastVerdict_;
  std::uint64_t presenceScanGeneration_ = 0;
  // Awake seconds of the scheduled scan, and of the last one that ran.
  std::optional<double> presenceScanDue_;
  std::optional<double> lastRequestedScanAt_;
  // The last disk reading that was not a failure.
  std::optional<AppPresence> lastDiskReading_;
  // The time of the sighting a rescan was armed for.
  std::optional<double> maskedRescanFor_;
  std::optional<std::string> failedQueueToken_;
  std::optional<double> lastPath2AttemptAt_;
  std::set<std::string> postedQueuedUnrecorded_;
  std::map<std::string, double> postedCannotQueueUnrecorded_;

  mutable std::mutex statusLock_;
  std::optional<RemovalAppRequest> appRequest_; // under statusLock_
  RemovalAppStatus published_;
};

} // namespace qm
