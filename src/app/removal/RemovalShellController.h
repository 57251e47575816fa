#pragma once

#include "app/device-setup/DaemonClient.h"
#include "app/removal/RemovalShell.h"
#include "base/dispatch/SerialQueue.h"
#include "base/log/LogLine.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm {

// Keeps the app's removal shell: fed by every status poll and by the replies
// to the page's own requests, and tells its observers after each change.
// Everything runs on the main queue; only the daemon exchange leaves it, and
// its reply comes back there before it touches the shell.
class RemovalShellController : public std::enable_shared_from_this<RemovalShellController> {
public:
  using Observer = std::function<void()>;

  static std::shared_ptr<RemovalShellController> create(std::shared_ptr<DaemonClient> daemonClient,
                                                        std::shared_ptr<dispatch::SerialQueue> main,
                                                        log::Sink log = log::stderrSink());

  const RemovalShell &shell() const { return shell_; }
  void addObserver(Observer observer);

  // A successful status poll, with its removal object (none when it had no
  // usable one).
  void apply(const std::optional<RemovalSnapshot> &snapshot);
  // A failed status poll: the daemon did not reply; `daemonGone` when the
  // blocking service is not installed, `appGone` when the daemon refused an
  // app whose program is no longer where it started from, and `told` the
  // removal status that refusal still carried.
  void recordPollFailure(bool daemonGone, bool appGone = false,
                         const std::optional<RemovalSnapshot> &told = std::nullopt);

  // The page's "remove" and "cancel the removal"; refused silently unless
  // the shown state allows them.
  void requestUninstall(const std::optional<std::string> &account, bool installInFlight);
  void cancelUninstall(std::optional<std::uint64_t> actionId,
                       const std::optional<std::string> &account);

  RemovalShellController(std::shared_ptr<DaemonClient> daemonClient,
                         std::shared_ptr<dispatch::SerialQueue> main, log::Sink log);

private:
  void send(const RemovalCommand &command);
  void finishSend(const RemovalCommand &command,
                  const DaemonResult<std::optional<RemovalSnapshot>> &result);
  void notifyObservers();

  std::shared_ptr<DaemonClient> daemonClient_;
  std::shared_ptr<dispatch::SerialQueue> main_;
  log::Sink log_;
  RemovalShell shell_;
  std::vector<Observer> observers_;
};

// The error as one log word, with the daemon's own text escaped.
std::string describeDaemonError(const DaemonError &error);

} // namespace qm
