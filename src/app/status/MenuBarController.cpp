/*
 * Polls the blocking daemon and carries each answer through to the menu, the shared block state
 * and the seams in `Env`. A timer tick starts a request, and its reply is posted to the main queue
 * before `handleStatus` splits it into success and failure. A success replaces the remembered
 * blocking state and energy; a failure leaves both alone, so the menu can still show what was last
 * known. The removal shell is fed before anything that reads it, and a failed poll never reaches
 * the token watchdog.
 */
#include "app/status/MenuBarController.h"

#include "app/health/DaemonHealth.h"
#include "app/status/StatusLines.h"

namespace qm {

namespace {

// Calls a seam when it is set.
template <class F, class... Args> void call(const F &seam, Args &&...args) {
  if (seam) {
    seam(std::forward<Args>(args)...);
  }
}

// The daemon's error text for a peer it does not trust with the verb.
constexpr const char *kUnauthorized = "unauthorized";

} // namespace

// Polling needs shared ownership: without it `weak_from_this` is empty, and ticks and replies
// would find no controller to run on.
std::shared_ptr<MenuBarController> MenuBarController::create(Env env) {
  return std::make_shared<MenuBarController>(std::move(env));
}

MenuBarController::MenuBarController(Env env) : env_(std::move(env)) {}

double MenuBarController::now() const { return env_.appClock ? env_.appClock() : 0.0; }

void MenuBarController::startPolling() {
  call(env_.readFilterConfiguration);
  startStatusPoll();
  // The controller owns the timer, so a strong capture here would form a cycle that keeps both
  // alive.
  std::weak_ptr<MenuBarController> weak = weak_from_this();
  timer_ = dispatch::Timer::repeating(env_.main, kPollInterval, [weak] {
    if (auto self = weak.lock()) {
      self->pollTick();
    }
  });
}

void MenuBarController::pollTick() {
  startStatusPoll();
  // Read on each tick, even when the poll was skipped because one is pending.
  call(env_.readFilterConfiguration);
}

bool MenuBarController::startStatusPoll() {
  if (pollInFlight_) {
    return false;
  }
  pollInFlight_ = true;
  // The generation and both times are read before the request leaves, so the handlers learn when
  // the status was asked for, not when it came. A request sent at 10 s and answered at 15 s is
  // still recorded at 10.
  const std::int64_t generation = env_.deliveryGeneration ? env_.deliveryGeneration() : 0;
  std::optional<json::Json> report =
      env_.makeFilterHealthReport ? env_.makeFilterHealthReport() : std::nullopt;
  const double requestStartedAt = now();
  const double polledAt = now();
  std::weak_ptr<MenuBarController> weak = weak_from_this();
  // Copied out because the reply may arrive after the controller is gone; the callback then needs
  // nothing from `this`.
  auto main = env_.main;
  env_.daemonClient->getStatus(std::move(report), [weak, main, generation, requestStartedAt,
                                                   polledAt](DaemonResult<BlockingStatus> result) {
    main->async([weak, result = std::move(result), generation, requestStartedAt, polledAt] {
      if (auto self = weak.lock()) {
        // Cleared for failed replies too, and before the handling, so a seam called from there can
        // already start the next poll.
        self->pollInFlight_ = false;
        self->handleStatus(result, generation, requestStartedAt, polledAt);
      }
    });
  });
  return true;
}

void MenuBarController::handleStatus(const DaemonResult<BlockingStatus> &result,
                                     std::int64_t generation, double requestStartedAt,
                                     double polledAt) {
  if (!result.ok()) {
    handleFailure(result.error(), requestStartedAt);
  } else {
    handleSuccess(result.value(), generation, polledAt, requestStartedAt);
  }
}

void MenuBarController::handleFailure(const DaemonError &error, double requestStartedAt) {
  auto &menu = *env_.menu;
  menu.setStatus("unknown");
  // The program's place is asked about only on an unauthorized refusal: a connection failure is an
  // ordinary failed poll even while the app is moved away.
  const bool programGone = error.refusal == kUnauthorized && env_.programGone && env_.programGone();
  // The daemon that refuses an app moved away runs and answers: its service
  // needs no restart, so its health keeps what the last poll said.
  if (!programGone) {
    call(env_.recordPollFailure, error, requestStartedAt);
  }
  // Only a served status resets the flag, so a connection failure between two refusals does not
  // start a new run.
  if (error.refusal == kUnauthorized && !refusalTold_) {
    refusalTold_ = true;
    call(env_.pollRefused);
  }
  const bool installInFlight = env_.installInFlight && env_.installInFlight();
  // While an install is in flight, a missing daemon does not count as gone.
  const bool daemonGone =
      !installInFlight && env_.daemonNotInstalled && env_.daemonNotInstalled(now());
  if (programGone && !programGoneLogged_) {
    env_.errorLine("[Launch] this app's program is no longer where it started from (moved away "
                   "or deleted): the blocking service refuses it, and its last status is shown "
                   "until it is back");
  }
  // Follows each failed poll: a connection failure between two such refusals clears it, and the
  // next refusal is logged again.
  programGoneLogged_ = programGone;
  if (env_.removalShell) {
    env_.removalShell->recordPollFailure(daemonGone, programGone, error.removal);
  }
  // Reads the shell, so it has to come after the shell has taken in the failure.
  updateRemovalLine();
  call(env_.setUpgradeHeld, false);
  const std::optional<double> grace = env_.graceStartedAt ? env_.graceStartedAt() : std::nullopt;
  menu.showLine(MenuModelSink::kBlockingLine,
                programGone ? StatusLines::programGoneLine(blockingActive_, lastEnergy_)
                            : StatusLines::failedPollLine(grace, now()));
  menu.hideLine(MenuModelSink::kActiveTaskLine);
  menu.hideLine(MenuModelSink::kReasonLine);
}

void MenuBarController::handleSuccess(const BlockingStatus &status, std::int64_t generation,
                                      double polledAt, double requestStartedAt) {
  blockingActive_ = status.blocking;
  refusalTold_ = false;
  bool removalInProgress = false;
  bool removalFinishing = false;
  if (env_.removalShell) {
    // Applied first because the two flags read below must describe this status, not the one
    // before.
    env_.removalShell->apply(status.removal);
    removalInProgress = env_.removalShell->shell().removalInProgress();
    removalFinishing = env_.removalShell->shell().showsFinishing();
  }
  call(env_.setUpgradeHeld, removalInProgress);
  call(env_.recordPollSuccess, status.daemonVersion, requestStartedAt);
  call(env_.apiBaseChanged, status.apiBaseUrl);
  call(env_.accountDeletedAt, status.accountDeletedAt);
  call(env_.handleFilterHealthResult, status.filterHealthResult);
  call(env_.offerDaemonUpdate,
       DaemonUpgradePolicy::decide(kBundledDaemonVersion, status.daemonVersion));

  SharedBlockState shared;
  shared.shouldBlock = status.blocking;
  shared.blockedDomains = status.blockedDomains;
  shared.blockedIPs = status.blockedIPs;
  shared.autoTrackDomains = status.autoTrackDomains;
  shared.meteredIPPrefixes = status.meteredIPPrefixes;
  shared.meteredDomains = status.meteredDomains;
  shared.apiBaseUrl = status.apiBaseUrl;
  shared.authToken = status.authToken;
  shared.blockReason = status.display.blockReason;
  shared.leaseBootSessionUUID = status.leaseBootSessionUUID;
  shared.leaseUntilUptimeNs = status.leaseUntilUptimeNs;
  publishSharedState(std::move(shared));

  // Compares with the energy of the previous success, so `lastEnergy_` may be overwritten only
  // afterwards. Before the first success it is empty.
  for (const auto &notice : CoinNotices::decide(lastEnergy_, status)) {
    call(env_.postCoinNotice, notice);
  }
  lastEnergy_ = status.energy;

  call(env_.handleNotices, status, generation, polledAt);

  if (removalFinishing) {
    // The daemon is removing itself: its token reports mean nothing now.
    handleAuthTokenInvalid(false);
  } else {
    // A status without the field counts as one with no complaint about the token.
    handleAuthTokenInvalid(status.authTokenInvalid.value_or(false));
    const double uptime = env_.systemUptime ? env_.systemUptime() : 0.0;
    if (credentialRecovery_.shouldSignal(status, uptime)) {
      call(env_.runPageScript, std::string(kTokenRefreshScript));
      env_.errorLine("daemon has no credential: signalled SPA to forward daemon token");
    }
  }
  updateMenu(status);
}

void MenuBarController::updateRemovalLine() {
  auto &menu = *env_.menu;
  const auto line =
      env_.removalShell ? StatusLines::removalLine(env_.removalShell->shell()) : std::nullopt;
  if (line) {
    menu.showLine(MenuModelSink::kRemovalLine, *line);
  } else {
    menu.hideLine(MenuModelSink::kRemovalLine);
  }
}

void MenuBarController::updateMenu(const BlockingStatus &status) {
  auto &menu = *env_.menu;
  menu.setStatus(status.blocking ? "block" : "open");
  menu.showLine(MenuModelSink::kBlockingLine,
                StatusLines::blockingLine(status.blocking, status.energy));
  if (auto task = StatusLines::activeTaskLine(status.display.activeTaskTitle,
                                              status.display.activeTaskEarnRate)) {
    menu.showLine(MenuModelSink::kActiveTaskLine, *task);
  } else {
    menu.hideLine(MenuModelSink::kActiveTaskLine);
  }
  if (status.blocking) {
    menu.showLine(MenuModelSink::kReasonLine,
                  "Reason: " + StatusLines::reasonLabel(status.display.blockReason, status.energy));
  } else {
    menu.hideLine(MenuModelSink::kReasonLine);
  }
  updateRemovalLine();
}

void MenuBarController::publishSharedState(SharedBlockState state) {
  if (env_.sharedState) {
    env_.sharedState->publish(std::move(state));
  }
}

void MenuBarController::handleAuthTokenInvalid(bool invalid) {
  const double at = now();
  TokenWatchdog::Step step = TokenWatchdog::feed(watchdog_, invalid, at);
  applyWatchdogStep(step);
  if (step.askReload) {
    // The first step is already stored by now, so `reloadAnswered` builds on it, with the same
    // time as the feed. An unset seam is answered as a reload that did not start.
    const bool started = env_.recoverShell && env_.recoverShell();
    applyWatchdogStep(TokenWatchdog::reloadAnswered(watchdog_, started, at));
  }
}

void MenuBarController::applyWatchdogStep(const TokenWatchdog::Step &step) {
  // Stored before the script and the log lines go out, so whatever they call sees the new state.
  watchdog_ = step.next;
  if (step.signalRefresh) {
    call(env_.runPageScript, std::string(kTokenRefreshScript));
  }
  for (const auto &line : step.lines) {
    env_.errorLine(line);
  }
}

} // namespace qm
