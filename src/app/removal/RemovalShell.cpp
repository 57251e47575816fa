/*
 * Holds the rules for replacing the stored snapshot and for turning a page request into a daemon
 * command. accept orders snapshots by daemon run and by sequence within a run; the request methods
 * only read the result and return a command for the caller to send.
 */
#include "app/removal/RemovalShell.h"

namespace qm {

bool RemovalShell::accept(const RemovalSnapshot &s) {
  // With run A (order 3) at seq 7, another A snapshot with seq 7 is refused. Run B (order 4) is
  // taken even with seq 1, and a late A snapshot with seq 9 is then refused because 3 <= 4.
  if (fenceLaunch) {
    if (s.launch == *fenceLaunch) {
      if (s.seq <= fenceSeq) {
        return false;
      }
      fenceSeq = s.seq;
    } else {
      if (s.launchOrder <= fenceLaunchOrder) {
        return false;
      }
      fenceLaunch = s.launch;
      fenceLaunchOrder = s.launchOrder;
      fenceSeq = s.seq;
    }
  } else {
    fenceLaunch = s.launch;
    fenceLaunchOrder = s.launchOrder;
    fenceSeq = s.seq;
  }
  daemonReplied = true;
  daemonGone = false;
  appGone = false;
  toldWhileRefused = false;
  snapshot = s;
  // Never cleared in this file, so the app still knows of the commit once the daemon has gone.
  if (s.state == RemovalSnapshot::State::committed ||
      s.state == RemovalSnapshot::State::finishing) {
    sawCommit = true;
  }
  return true;
}

bool RemovalShell::removalInProgress() const {
  return daemonReplied && snapshot && snapshot->state != RemovalSnapshot::State::none;
}

bool RemovalShell::showsFinishing() const {
  return daemonReplied && snapshot && snapshot->state == RemovalSnapshot::State::finishing;
}

namespace {

// The shown snapshot in `state`, idle, with an account equal to the page's.
const RemovalSnapshot *requestableIn(const RemovalShell &shell, RemovalSnapshot::State state,
                                     const std::optional<std::string> &account) {
  if (!shell.daemonReplied || !shell.snapshot) {
    return nullptr;
  }
  const RemovalSnapshot &s = *shell.snapshot;
  // A missing account on either side refuses the request; two missing accounts do not count as
  // equal.
  if (s.state != state || s.requesting || !s.account || !account || *s.account != *account) {
    return nullptr;
  }
  return &s;
}

} // namespace

std::optional<RemovalCommand> RemovalShell::queueRequest(const std::optional<std::string> &account,
                                                         bool installInFlight) const {
  if (installInFlight) {
    return std::nullopt;
  }
  if (auto *s = requestableIn(*this, RemovalSnapshot::State::none, account)) {
    return RemovalCommand::queue(*s->account);
  }
  return std::nullopt;
}

std::optional<RemovalCommand>
RemovalShell::cancelRequest(std::optional<std::uint64_t> actionId,
                            const std::optional<std::string> &account) const {
  if (!actionId) {
    return std::nullopt;
  }
  if (auto *s = requestableIn(*this, RemovalSnapshot::State::pending, account)) {
    return RemovalCommand::cancel(*actionId, *s->account);
  }
  return std::nullopt;
}

} // namespace qm
