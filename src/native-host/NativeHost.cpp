/*
 * Keeps the extension up to date by merging the state file with the daemon's last answer and
 * pushing the result, along with periodic setup frames. run() does the startup work on the main
 * queue, then lets timers, the file watch and the reader thread feed it. Daemon polls block a
 * separate queue and hand their results to applyPoll() on the main queue, so the cached view, the
 * trackers and the last sent state change there alone and need no lock.
 */
#include "native-host/NativeHost.h"

#include "base/crypto/Random.h"
#include "extension-support/AppBundleEligibility.h"
#include "extension-support/NativeMessaging.h"
#include "extension-support/SharedBlockState.h"

#include <csignal>
#include <thread>
#include <unistd.h>

namespace qm::nativehost {

namespace {

constexpr std::string_view logPrefix = "QuillmarchNativeHost: ";

} // namespace

NativeHost::NativeHost(NativeHostEnv env)
    : env_(std::move(env)), stdoutWriter_(env_.outputFd, FDWriter::Mode::frames),
      stderrWriter_(env_.logFd, FDWriter::Mode::droppable), leaseClock_(env_.clocks),
      hostBootId_(crypto::uuidV4().substr(0, 8)),
      mainQueue_(dispatch::SerialQueue::create("com.corvanta.nativehost.main")),
      pollQueue_(dispatch::SerialQueue::create("com.corvanta.nativehost.daemonpoll")) {}

void NativeHost::logLine(std::string_view line) { (void)stderrWriter_.write(line); }

void NativeHost::sendJson(const json::Json &frame) {
  const std::string body = json::compact(frame);
  if (body.size() > NativeMessaging::maxOutboundBody) {
    return;
  }
  (void)stdoutWriter_.write(NativeMessaging::frame(body));
}

bool NativeHost::sendState(const MergedState &state) {
  const std::string body = json::compact(state.toJson());
  // A browser drops a message this large and may close the port: never send
  // one, and say so once.
  if (body.size() > NativeMessaging::maxOutboundBody) {
    if (!loggedOversizedFrame_) {
      loggedOversizedFrame_ = true;
      logLine(std::string(logPrefix) + "state frame over 1 MiB not sent\n");
    }
    return false;
  }
  return stdoutWriter_.write(NativeMessaging::frame(body));
}

// The exchange blocks its caller, so after startup only the poll queue runs this.
DaemonStatus NativeHost::daemonStatus() {
  const json::Json request = {{"type", "get_status"},
                              {"host_boot_id", hostBootId_},
                              {"host_pid", static_cast<std::int64_t>(::getpid())}};
  const auto exchange = daemonExchange(env_.daemonSocketPath, request, statusTimeoutSec);
  return DaemonStatus::from(exchange, leaseClock_.current());
}

BlockingServiceSwitch NativeHost::blockingServiceSwitch() {
  // Where the user can switch the service off without removing it, systemd
  // shows the unit file as disabled or masked.
  const auto approval = [this] {
    if (env_.services == nullptr) {
      return LegacyPlistApproval::other;
    }
    const auto shown = env_.services->show(env_.daemonUnitName, 1.0);
    const auto *state = std::get_if<platform::ServiceControl::UnitState>(&shown);
    // A failed lookup leaves state null and counts as other, as does a unit file state besides
    // these two.
    return state != nullptr &&
                   (state->unitFileState == "disabled" || state->unitFileState == "masked")
               ? LegacyPlistApproval::requiresApproval
               : LegacyPlistApproval::other;
  };
  const auto value = evaluateServiceSwitch(readPlistState(env_.daemonUnitFilePath), approval);
  // The optional starts empty, so the first value is logged too; after that, only a change is.
  if (value != lastLoggedServiceSwitch_) {
    lastLoggedServiceSwitch_ = value;
    logLine(std::string(logPrefix) + "blocking service switch " + std::string(name(value)) + "\n");
  }
  return value;
}

bool NativeHost::reportedDaemonOff() {
  return daemonOffTracker_.reported([this] { return blockingServiceSwitch(); });
}

MergedState NativeHost::readMerged() {
  const auto file = BlockState::readFile(SharedBlockState::prodFileName, env_.containerDirectory);
  return mergeState(file, cached_, reportedDaemonOff());
}

void NativeHost::checkAndSend() {
  const auto state = readMerged();
  // The flag is needed beside the comparison: run() fills lastState_ before knowing whether that
  // frame went out, and an equal state must not hide the failure.
  if (sentFirstState_ && state == lastState_) {
    return;
  }
  // Remembered only once sent, so a frame that could not go out is tried
  // again on the next change check.
  if (sendState(state)) {
    lastState_ = state;
    sentFirstState_ = true;
  }
}

void NativeHost::recordPoll(const DaemonStatus &status, std::uint64_t stamp, bool startup) {
  setupTracker_.observe(status.reply, status.filter);
  // Moves on with each poll, answered or not, but never backwards: with 10 s remembered, a stamp
  // of 8 s leaves 10 s. Startup sets it outright.
  lastDaemonObservation_ =
      startup || !lastDaemonObservation_ ? stamp : std::max(*lastDaemonObservation_, stamp);
  // A poll without filter health clears the old one instead of letting it age.
  lastFilterHealth_ =
      status.filter ? std::optional<PolledFilterHealth>({*status.filter, stamp}) : std::nullopt;
}

// One poll may call checkAndSend() twice, for the off flag and for the daemon's view; the second
// call sends nothing if the first already sent the same state.
void NativeHost::applyPoll(const DaemonStatus &status, std::uint64_t stamp) {
  recordPoll(status, stamp, false);
  sendSetupFrame("setup");
  daemonOffTracker_.observe(
      gatedLiveness(status.liveness, [this] { return blockingServiceSwitch(); }),
      env_.clocks->continuousNs());
  if (reportedDaemonOff() != lastState_.daemonUnavailable) {
    checkAndSend();
  }
  if (status.reachable) {
    const CachedDaemonView seen{status.port, status.owner, true, status.stopped};
    if (seen != cached_) {
      cached_ = seen;
      checkAndSend();
    }
  } else if (cached_.daemonReachable) {
    // Only the reachable flag is dropped; port, owner and stopped keep the values of the last
    // answer.
    cached_.daemonReachable = false;
    checkAndSend();
  }
}

// Ages are worked out at send time, so a heartbeat between polls shows the observations growing
// older.
void NativeHost::sendSetupFrame(std::string_view type) {
  sendJson(setupFrame(type, setupPayload(setupTracker_.signal, lastDaemonObservation_,
                                         lastFilterHealth_, env_.clocks->continuousNs())));
}

// Each call tries only for the half still missing, so a path or identity once found stays the
// baseline.
void NativeHost::captureLaunchIdentityIfNeeded() {
  if (!launchPath_) {
    launchPath_ = launchExecutablePath();
  }
  if (launchPath_ && launchIdentity_) {
    return;
  }
  if (!launchIdentity_) {
    // Taken from the running image: read from disk after a replacement, it would describe the new
    // file and hide the change.
    launchIdentity_ = ExecutableIdentity::loadedImage();
  }
  if (launchPath_ && launchIdentity_) {
    return;
  }
  ++captureFailures_;
  // With no success, this is reached on the fifth call: the one at startup and four ticks.
  // Attempts go on after the single log line.
  if (captureFailures_ >= captureFailureLogThreshold && !loggedCaptureFailure_) {
    loggedCaptureFailure_ = true;
    logLine(std::string(logPrefix) + "could not capture the launch executable identity after " +
            std::to_string(captureFailures_) + " attempts (path " +
            (launchPath_ ? "ok" : "unresolved") + ", image " +
            (launchIdentity_ ? "ok" : "unresolved") +
            "); replacement detection stays off until a capture succeeds (#6719)\n");
  }
}

void NativeHost::exitIfExecutableReplaced() {
  captureLaunchIdentityIfNeeded();
  if (!launchPath_ || !launchIdentity_) {
    return;
  }
  if (executableWasReplaced(*launchIdentity_, ExecutableIdentity::atPath(*launchPath_))) {
    logLine(std::string(logPrefix) + "executable at " + *launchPath_ +
            " was replaced; exiting so the browser respawns the new host (#6719)\n");
    ::_exit(0);
  }
}

// Without a watch, changes are still found, only later, because the repeating tick calls
// checkAndSend() too.
void NativeHost::watchStateFile() {
  if (!env_.containerDirectory || env_.fileWatch == nullptr) {
    return;
  }
  // Watching the container sees the file written in place and replaced by
  // rename alike.
  std::weak_ptr<dispatch::SerialQueue> queue = mainQueue_;
  auto watch = env_.fileWatch->watchDirectory(*env_.containerDirectory,
                                              [this, queue](platform::FileWatch::Events) {
                                                // The callback only posts, since the state belongs
                                                // to the main queue; the weak pointer keeps the
                                                // watch from extending the queue's life.
                                                if (auto main = queue.lock()) {
                                                  main->async([this] { checkAndSend(); });
                                                }
                                              });
  if (watch) {
    stateWatch_ = std::move(watch->subscription);
  }
}

void NativeHost::run() {
  // Writing to a pipe the browser has closed would otherwise end the process by signal; now the
  // write just fails.
  std::signal(SIGPIPE, SIG_IGN);
  // A browser that stops reading must never block the host: frame writes wait
  // on a full pipe only within their stall budget.
  FDWriter::makeNonBlocking(env_.outputFd);
  // sync() completes the startup before the reader thread and the polls exist. Ticks that fall due
  // meanwhile wait, since the queue is serial.
  mainQueue_->sync([this] {
    captureLaunchIdentityIfNeeded();
    const auto startupStatus = daemonStatus();
    const std::uint64_t stamp = env_.clocks->continuousNs();
    recordPoll(startupStatus, stamp, true);
    daemonOffTracker_.start(
        gatedLiveness(startupStatus.liveness, [this] { return blockingServiceSwitch(); }),
        env_.clocks->continuousNs());
    if (startupStatus.reachable) {
      cached_ = {startupStatus.port, startupStatus.owner, true, startupStatus.stopped};
    }
    lastState_ = readMerged();
    if (sendState(lastState_)) {
      sentFirstState_ = true;
    }
    sendSetupFrame("heartbeat");
    watchStateFile();
    tickTimer_ = dispatch::Timer::repeating(mainQueue_, pollIntervalSec, [this] {
      exitIfExecutableReplaced();
      checkAndSend();
    });
    heartbeatTimer_ = dispatch::Timer::repeating(mainQueue_, heartbeatIntervalSec,
                                                 [this] { sendSetupFrame("heartbeat"); });
  });
  // Must exist before the reader thread starts, because queueMint() posts to it.
  mintRelayQueue_ =
      dispatch::ConcurrentQueue::create("com.corvanta.nativehost.mintrelay", maxPendingMintRelays);
  std::thread([this] { readerLoop(); }).detach();
  const auto poll = [this] {
    const auto status = daemonStatus();
    // Stamped here and not in applyPoll(), so that time spent waiting for the main queue counts as
    // age.
    const std::uint64_t stamp = env_.clocks->continuousNs();
    mainQueue_->async([this, status, stamp] { applyPoll(status, stamp); });
  };
  pollQueue_->async(poll);
  pollTimer_ = dispatch::Timer::repeating(pollQueue_, pollIntervalSec, poll);
  // pause() returns after a handled signal, hence the loop.
  for (;;) {
    ::pause();
  }
}

} // namespace qm::nativehost
