/*
 * Owns the shell the app shows and changes it from three sources: served polls, failed polls and
 * replies to its own removal requests. Replies are brought to the main queue before they touch the
 * shell. Observers get no data, just a call after a change was handled, and read the shell for
 * themselves.
 */
#include "app/removal/RemovalShellController.h"

namespace qm {

std::string describeDaemonError(const DaemonError &error) {
  switch (error.kind) {
  case DaemonError::Kind::rejected:
    // The text comes from outside the app, so it is escaped before it goes into a log line.
    return "rejected(" + log::escapeOutside(error.text) + ")";
  case DaemonError::Kind::connectionFailed:
    return "connectionFailed";
  case DaemonError::Kind::sendFailed:
    return "sendFailed";
  case DaemonError::Kind::invalidResponse:
    return "invalidResponse";
  case DaemonError::Kind::unreadableReply:
    return "invalidResponse(" + log::escapeOutside(error.text) + ")";
  }
  return "invalidResponse";
}

std::shared_ptr<RemovalShellController>
RemovalShellController::create(std::shared_ptr<DaemonClient> daemonClient,
                               std::shared_ptr<dispatch::SerialQueue> main, log::Sink log) {
  // The object must be owned by a shared_ptr: send() relies on weak_from_this, which would
  // otherwise yield an empty pointer, and the replies would be dropped.
  return std::make_shared<RemovalShellController>(std::move(daemonClient), std::move(main),
                                                  std::move(log));
}

RemovalShellController::RemovalShellController(std::shared_ptr<DaemonClient> daemonClient,
                                               std::shared_ptr<dispatch::SerialQueue> main,
                                               log::Sink log)
    : daemonClient_(std::move(daemonClient)), main_(std::move(main)), log_(std::move(log)) {}

void RemovalShellController::addObserver(Observer observer) {
  observers_.push_back(std::move(observer));
}

void RemovalShellController::apply(const std::optional<RemovalSnapshot> &snapshot) {
  // A served status: the daemon trusts this app again.
  shell_.appGone = false;
  // Cleared here and not left to accept, which changes nothing when the snapshot is stale.
  shell_.toldWhileRefused = false;
  if (snapshot) {
    shell_.accept(*snapshot);
  } else {
    // A served status without a removal part forgets the snapshot but keeps the fence, so an older
    // snapshot arriving later is still refused.
    shell_.snapshot.reset();
    shell_.daemonReplied = true;
    shell_.daemonGone = false;
  }
  notifyObservers();
}

void RemovalShellController::recordPollFailure(bool daemonGone, bool appGone,
                                               const std::optional<RemovalSnapshot> &told) {
  const bool current = appGone && told;
  if (current) {
    // Fenced as any reply; an older one changes nothing, and what is shown
    // is then the newer copy the app already has.
    shell_.accept(*told);
  }
  // These flags must be set after accept, which on success marks the daemon as replying and clears
  // the other three.
  shell_.daemonReplied = false;
  shell_.daemonGone = daemonGone;
  shell_.appGone = appGone;
  shell_.toldWhileRefused = current;
  notifyObservers();
}

void RemovalShellController::requestUninstall(const std::optional<std::string> &account,
                                              bool installInFlight) {
  if (installInFlight) {
    log_("[Removal] request_uninstall refused: a blocking service install is in flight (#8008)");
  }
  // The check above only writes the log line; queueRequest itself refuses while an install is in
  // flight.
  if (auto command = shell_.queueRequest(account, installInFlight)) {
    send(*command);
  }
}

void RemovalShellController::cancelUninstall(std::optional<std::uint64_t> actionId,
                                             const std::optional<std::string> &account) {
  if (auto command = shell_.cancelRequest(actionId, account)) {
    send(*command);
  }
}

void RemovalShellController::send(const RemovalCommand &command) {
  std::weak_ptr<RemovalShellController> weak = weak_from_this();
  auto main = main_;
  // The callback holds the controller weakly, so a pending request does not keep it alive, and
  // holds its own copy of the queue, which it needs even if the controller is gone.
  daemonClient_->sendRemovalRequest(
      command, [weak, main, command](DaemonResult<std::optional<RemovalSnapshot>> result) {
        main->async([weak, command, result = std::move(result)] {
          if (auto self = weak.lock()) {
            self->finishSend(command, result);
          }
        });
      });
}

void RemovalShellController::finishSend(
    const RemovalCommand &command, const DaemonResult<std::optional<RemovalSnapshot>> &result) {
  // A failed request leaves the shell as it was, so observers are not called; the failure shows in
  // the log alone.
  if (!result.ok()) {
    const char *verb =
        command.kind == RemovalCommand::Kind::queue ? "queue_removal" : "cancel_removal";
    log_(std::string("[Removal] ") + verb + " failed: " + describeDaemonError(result.error()));
    return;
  }
  if (result.value()) {
    shell_.accept(*result.value());
  }
  // Runs even when the reply brought no snapshot or a stale one, so an observer must cope with
  // being called while nothing has changed.
  notifyObservers();
}

void RemovalShellController::notifyObservers() {
  // An observer may add another; the copy keeps the walk valid.
  const auto observers = observers_;
  // An observer added during this walk is first called at the next notification.
  for (const auto &observer : observers) {
    observer();
  }
}

} // namespace qm
