#pragma once

#include "app/lock-in/LockInAppEnvironment.h"
#include "app/lock-in/LockInAppTransport.h"
#include "app/lock-in/LockInDeletionWatch.h"
#include "app/lock-in/LockInEpisodeTracker.h"
#include "app/lock-in/LockInFilterOperations.h"
#include "app/lock-in/LockInFilterSnapshot.h"
#include "app/lock-in/LockInFirstOnLatch.h"
#include "app/lock-in/LockInReading.h"
#include "app/lock-in/LockInScheduler.h"
#include "app/lock-in/LockInStrictCoverage.h"
#include "base/json/Json.h"
#include "lock-in/LockInBackoff.h"
#include "lock-in/LockInControl.h"
#include "lock-in/LockInCredentialVault.h"
#include "lock-in/LockInDefaults.h"
#include "lock-in/LockInQueue.h"
#include "lock-in/LockInSecretStore.h"
#include "platform/AppUserFolders.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm {

// The app's lock-in engine. It turns the app's readings of its two
// protections into observations (episode tracker, first-on latch), keeps
// them in the durable queue and posts them under the credential the web page
// forwarded, with the shared send policy and back-off. It keeps the user's
// strict-mode coverage fresh and answers the switched-off notices whether an
// off period counts now. Every operation runs on env.mainQueue; completions
// hop back there and are dropped once the coordinator is gone.
class LockInAppCoordinator : public std::enable_shared_from_this<LockInAppCoordinator> {
public:
  static constexpr const char *trackerKey = "qm.lockIn.tracker";
  static constexpr const char *firstOnKey = "qm.lockIn.firstOn";
  static constexpr const char *strictCoverageKey = "qm.lockIn.strictCoverage";
  static constexpr const char *ownOperationsKey = "qm.lockIn.ownOperations";
  static constexpr const char *deletionSeenKey = "qm.lockIn.deletionSeen";
  static constexpr const char *queueFileName = "lock_in_queue.json";

  enum class GraceAnswer { applies, doesNotApply, undecided };

  // The queue file in the app's own data folder: never a shared temporary
  // folder, where another user could put a file or a link first.
  static std::string defaultQueuePath(const platform::AppUserFolders &folders) {
    return folders.data + "/" + queueFileName;
  }

  // Loads the queue file and the credential, restores the records from the
  // defaults (absent or undecodable ones start empty) and queues one flush.
  static std::shared_ptr<LockInAppCoordinator>
  create(LockInAppEnvironment env, std::shared_ptr<LockInDefaults> defaults,
         const std::string &queuePath, std::shared_ptr<LockInSecretStore> secrets,
         std::shared_ptr<LockInAppTransport> transport, std::shared_ptr<LockInScheduler> scheduler);
  LockInAppCoordinator(const LockInAppCoordinator &) = delete;
  LockInAppCoordinator &operator=(const LockInAppCoordinator &) = delete;

  // Posts the next batch of the queue when nothing holds it back.
  void flush();
  // The page forwarded the signed-in user's token.
  void adoptCredential(const std::string &token, const std::string &deviceId);
  // Forgets the credential, the coverage and the own-operation record; the
  // queue, tracker and latch stay.
  void clearCredential(const std::string &reason);
  // The backend base the daemon reports with each status.
  void apiBaseChanged(const std::optional<std::string> &base);
  // The account-deletion time of each daemon status; acts once per time.
  void accountDeletedAt(std::optional<double> seconds);
  // Writes the tracker now (the app calls it when it quits).
  void persistTracker();

  // One reading of a control. `observedAtNs` is when it was observed (the
  // blocking service: when the daemon's status was last read).
  void recordReading(LockInControl control, LockInReadingState state, bool suppressed,
                     const std::optional<LockInFilterSnapshot> &filter,
                     std::optional<std::uint64_t> observedAtNs);
  void noteFilterOperationRequested(const std::string &id,
                                    const std::optional<LockInExtensionVersion> &target);
  void noteFilterOperationStarted(const std::string &id);
  void noteFilterOperationEnded(const std::string &id, bool endsAtReboot);
  // The machine or its displays sleep: no awake time accrues.
  void setAwakeAccrualPaused(bool paused);
  // Whether an off period of the control counts against the streak now.
  bool offCountsNow(LockInControl control) const;
  // Whether the switched-off notice may offer the grace period; undecided
  // when the credential is gone or belongs to another account than
  // `tokenFingerprint`.
  GraceAnswer graceApplies(LockInControl control,
                           const std::optional<std::string> &tokenFingerprint) const;

  const LockInQueue &queue() const { return queue_; }
  const LockInCredentialVault &vault() const { return vault_; }
  const LockInEpisodeTracker &tracker() const { return tracker_; }
  const LockInFirstOnLatch &firstOn() const { return firstOn_; }
  const LockInFilterOperations &filterOperations() const { return filterOperations_; }
  const std::optional<LockInStrictCoverage> &coverage() const { return coverage_; }
  const LockInDeletionWatch &deletionWatch() const { return deletionWatch_; }
  double backoffSeconds() const { return backoff_.current; }
  bool inFlight() const { return inFlight_; }

private:
  LockInAppCoordinator(LockInAppEnvironment env, std::shared_ptr<LockInDefaults> defaults,
                       const std::string &queuePath, std::shared_ptr<LockInSecretStore> secrets,
                       std::shared_ptr<LockInAppTransport> transport,
                       std::shared_ptr<LockInScheduler> scheduler);

  std::optional<std::string> apiBase() const;
  std::optional<LockInCredential> heldCredential() const;
  void logLine(const std::string &line) const;
  void persist(const char *key, const json::Json &value);
  void hopToFlush();
  void scheduleFlush(double afterSeconds);
  void handleFlushAnswer(std::optional<int> status, const std::vector<LockInObservation> &batch,
                         const std::string &fingerprint);
  void fetchStrictCoverage();
  void applyStrictCoverage(const LockInAppTransport::Answer &answer, const LockInCredential &used);

  void recordFirstOnIfNeeded();
  bool queueFirstOn(LockInControl control, const std::optional<std::string> &boot);
  void reconcileFilterOperations();
  void persistTrackerIfDue(const LockInEpisodeTracker &before, bool queued, std::uint64_t nowNs);

  LockInAppEnvironment env_;
  std::shared_ptr<LockInDefaults> defaults_;
  LockInQueue queue_;
  LockInCredentialVault vault_;
  std::shared_ptr<LockInAppTransport> transport_;
  std::shared_ptr<LockInScheduler> scheduler_;
  LockInEpisodeTracker tracker_;
  LockInFirstOnLatch firstOn_;
  LockInFilterOperations filterOperations_;
  LockInDeletionWatch deletionWatch_;
  std::optional<std::string> apiBaseURL_;
  LockInBackoff backoff_;
  std::uint64_t nextFlushAtNs_ = 0;
  bool inFlight_ = false;
  std::optional<std::string> refusedFingerprint_;
  std::uint64_t refusedAtNs_ = 0;
  std::uint64_t lastPersistNs_ = 0;
  bool awakeAccrualPaused_ = false;
  std::optional<LockInStrictCoverage> coverage_;
  bool coverageFetchInFlight_ = false;
  std::optional<std::uint64_t> coverageFetchedAtNs_;
  std::map<LockInControl, bool> suppressedNow_;
  std::map<LockInControl, bool> offReadNow_;
};

} // namespace qm
