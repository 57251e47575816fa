// The coordinator's object: its queue, the tick, the engine's observers,
// the marker read and the status it publishes.
#include "daemon/removal/RemovalCoordinator.h"

#include "base/files/PathInfo.h"
#include "daemon/core/RemovalOwner.h"
#include "daemon/removal/RemovalManifest.h"

#include <sys/stat.h>

namespace qm {

// Fills in only what follows from the mode. The engine, backend, clocks and log functions stay
// empty here and have to be set before create(), because tick() calls them without a check.
RemovalCoordinator::Env RemovalCoordinator::Env::forMode(DaemonMode mode) {
  const RemovalManifest manifest{mode};
  Env env;
  env.mode = mode;
  env.stateDir = manifest.stateDirectory();
  env.markerPath = manifest.markerPath();
  env.lockPath = manifest.lockPath();
  env.markerProtected = [](const std::string &path) { return files::onlyOwnerCanChange(path, 0); };
  env.program = manifest.programPath();
  env.scheduleRecheck = [](const std::shared_ptr<dispatch::SerialQueue> &queue, double delay,
                           dispatch::Task action) { queue->asyncAfter(delay, std::move(action)); };
  // A copy, not an alias: replacing one scheduler later leaves the other as it is.
  env.schedulePresenceScan = env.scheduleRecheck;
  return env;
}

std::shared_ptr<RemovalCoordinator> RemovalCoordinator::create(Env env) {
  return std::shared_ptr<RemovalCoordinator>(new RemovalCoordinator(std::move(env)));
}

// The queue is chosen from the member env_, not from the parameter, which has already been moved
// from. This relies on env_ being declared before queue_ in the class.
RemovalCoordinator::RemovalCoordinator(Env env)
    : env_(std::move(env)),
      queue_(env_.queue ? env_.queue : dispatch::SerialQueue::create(kQueueName)) {}

void RemovalCoordinator::start() {
  if (started_) {
    return;
  }
  started_ = true;
  // The timer belongs to this object, so a strong pointer in its action would keep the coordinator
  // alive forever. weak_from_this() yields a usable pointer only under shared ownership, which
  // create() guarantees.
  const std::weak_ptr<RemovalCoordinator> weak = weak_from_this();
  const auto tickIfAlive = [weak] {
    if (auto self = weak.lock()) {
      self->tick();
    }
  };
  // A new sighting while the app counted as absent decides at once.
  if (env_.peers) {
    env_.peers->setOnSighting([weak] {
      if (auto self = weak.lock()) {
        // The sighting only posts a task, because the presence state that appPeerSighted() reads
        // belongs to the queue.
        self->queue_->async([weak] {
          if (auto coordinator = weak.lock()) {
            coordinator->appPeerSighted();
          }
        });
      }
    });
  }
  // The first tick does not wait an interval: a removal committed before a
  // restart goes on at once.
  queue_->async(tickIfAlive);
  timer_ = dispatch::Timer::repeating(queue_, kTickSeconds, tickIfAlive);
}

// lstat does not follow links, so a symbolic link at the path counts as no marker, even when it
// points to a regular file.
bool RemovalCoordinator::regularFileAtMarkerPath() const {
  struct stat info {};
  return ::lstat(env_.markerPath.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Every failed step gives the same empty result as a missing file. Callers that must tell "no
// file" from "a file that does not load" ask appDetectionMayRun() as well.
std::optional<RemovalMarkerDoc> RemovalCoordinator::loadMarker() const {
  if (!regularFileAtMarkerPath() || !env_.markerProtected(env_.markerPath)) {
    return std::nullopt;
  }
  const auto bytes = RemovalNotifier::readBoundedRegularFile(
      env_.markerPath, RemovalNotifier::kRemovalFileMaxBytes, {});
  if (!bytes) {
    return std::nullopt;
  }
  auto marker = RemovalMarker::decode(*bytes, env_.mode.rawValue());
  if (!marker) {
    return std::nullopt;
  }
  return RemovalMarkerDoc{std::move(marker->object)};
}

void RemovalCoordinator::tick() {
  const double now = env_.now();
  if (auto marker = loadMarker()) {
    stopWatching();
    advance(std::move(*marker), now);
    publishStatus();
    return;
  }
  // Handovers come before the feed read, so that their ids are in the never-commit set before the
  // feed can offer the same rows for a commit.
  ackHandovers(now);
  dropStaleAwaiting();
  readFeedAndMaybeCommit(now, std::nullopt);
  // Asked again because the feed read may just have committed a marker. A regular file that does
  // not load stops detection too, though it did not take the branch above.
  if (loadMarker() || !appDetectionMayRun()) {
    stopWatching();
  } else {
    detect(now, true);
  }
  publishStatus();
}

// While the app counts as present and no app_missing removal is pending, a sighting can change
// nothing and costs no scan.
void RemovalCoordinator::appPeerSighted() {
  const auto pending = env_.engine->removalPending();
  const bool reinstallCancelArmed = pending && pending->origin == "app_missing";
  if (presencePolicy_.absentSince || presencePolicy_.incompleteSince || wasGone_ ||
      reinstallCancelArmed) {
    requestPresenceScan(0);
  }
}

bool RemovalCoordinator::appDetectionMayRun() const { return !regularFileAtMarkerPath(); }

void RemovalCoordinator::stopWatching() {
  if (!watching_) {
    return;
  }
  watching_ = false;
  if (env_.presenceWatcher) {
    env_.presenceWatcher->watch({}, queue_, [] {});
  }
  // Voids every scheduled presence scan.
  ++presenceScanGeneration_;
  presenceScanDue_.reset();
}

void RemovalCoordinator::nudgeFeed() {
  queue_->async([weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->feedNudged_ = true;
    }
  });
}

void RemovalCoordinator::accountSynced() {
  queue_->async([weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->publishStatus();
    }
  });
}

void RemovalCoordinator::noteCredentialChange(const std::optional<RemovalPendingState> &dropped) {
  if (dropped) {
    env_.log("credential changed: the pending removal " + std::to_string(dropped->actionId) +
             " waits for its own credential");
  }
  queue_->async([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) {
      return;
    }
    // Read when the task runs, so the comparison uses the credential in force by then. A
    // credential_changed error survives only if that token's fingerprint equals the stored one;
    // any other request error is dropped.
    const auto credential = self->env_.engine->removalCredential();
    const bool keep =
        self->requestError_ == "credential_changed" && self->credentialChangedUnder_ &&
        credential &&
        *self->credentialChangedUnder_ == RemovalOwner::fingerprint(credential->token);
    if (!keep) {
      self->requestError_.reset();
    }
    // With no last read time, the feed interval has nothing to count from when the tick below
    // reaches the feed.
    self->lastFeedReadAt_.reset();
    self->tick();
  });
}

void RemovalCoordinator::publishStatusNow() {
  // A plain this is enough, unlike in the posted observers: the call waits until the task has run.
  queue_->sync([this] { publishStatus(); });
}

RemovalAppStatus RemovalCoordinator::published() const {
  std::lock_guard guard(statusLock_);
  return published_;
}

void RemovalCoordinator::publishStatus() {
  // The engine is read before the lock: the control server never waits on
  // the engine queue through it.
  RemovalAppStatus::Readings readings;
  const auto [credential, account] = env_.engine->removalCredentialWithAccount();
  if (credential) {
    readings.credentialToken = credential->token;
  }
  readings.account = account;
  readings.pending = env_.engine->removalPending();
  readings.awaiting = env_.engine->removalAwaitingCommit();
  readings.marker = loadMarker();
  readings.requestError = requestError_;
  RemovalAppStatus status = RemovalAppStatus::compute(readings);

  std::lock_guard guard(statusLock_);
  // requestOutstanding_ is guarded by this lock, so it is read here and not with the readings.
  // While a request is under way, the error of an earlier one is left out of the status.
  status.requesting = requestOutstanding_;
  if (status.requesting) {
    status.queueError.reset();
  }
  published_ = std::move(status);
}

} // namespace qm
