#pragma once

#include "app/device-setup/DaemonClient.h"
#include "app/device-setup/RemovalSnapshot.h"

#include <cstdint>
#include <optional>
#include <string>

namespace qm {

// The app's view of the daemon's protected removal: the newest snapshot,
// fenced against replies that arrive out of order, and what the app saw of
// the daemon itself. A value; the controller owns the one the app shows.
struct RemovalShell {
  std::optional<RemovalSnapshot> snapshot;
  // The last status poll succeeded, or a snapshot was accepted since.
  bool daemonReplied = false;
  // The last failed poll found the blocking service not installed.
  bool daemonGone = false;
  // The daemon refused the last poll while this app's program was no longer
  // at the path it started from (moved away or deleted while it runs): the
  // last snapshot is what the app still knows, shown as such.
  bool appGone = false;
  // That refusal still told the daemon's removal status, which is shown as
  // it is now, not as the last known.
  bool toldWhileRefused = false;
  // A committed or finishing snapshot was accepted in this app run.
  bool sawCommit = false;
  std::optional<std::string> fenceLaunch;
  std::uint64_t fenceLaunchOrder = 0;
  std::uint64_t fenceSeq = 0;

  // Takes the snapshot unless it is older than the newest one accepted (an
  // earlier reply of the same daemon run, or an earlier run); a stale one
  // changes nothing at all. True when accepted.
  bool accept(const RemovalSnapshot &snapshot);

  // A removal counts as in progress while the daemon answers and shows one.
  bool removalInProgress() const;
  bool showsFinishing() const;

  // The daemon request for the page's "remove" and "cancel", or none when
  // the shown state does not allow it (also when the page's account is not
  // the snapshot's).
  std::optional<RemovalCommand> queueRequest(const std::optional<std::string> &account,
                                             bool installInFlight) const;
  std::optional<RemovalCommand> cancelRequest(std::optional<std::uint64_t> actionId,
                                              const std::optional<std::string> &account) const;

  bool operator==(const RemovalShell &) const = default;
};

} // namespace qm
