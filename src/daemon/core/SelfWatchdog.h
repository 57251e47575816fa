#pragma once

#include "base/dispatch/SerialQueue.h"
#include "base/dispatch/Timer.h"
#include "base/log/LogLine.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// Pings the daemon's own control socket every 10 s as an ordinary client; a
// good answer proves the server accepts, a handler runs and the engine queue
// executes work. After `maxFailures` failed pings in a row it ends the
// process, so the service manager starts a fresh daemon.
class SelfWatchdog : public std::enable_shared_from_this<SelfWatchdog> {
public:
  static constexpr const char *queueName = "com.corvanta.daemon.watchdog";
  static constexpr double checkIntervalSeconds = 10;
  // Each of the send and the receive; a check ends well inside the interval.
  static constexpr double exchangeTimeoutSeconds = 3;
  static constexpr const char *request = "{\"type\":\"ping\"}\n";

  // One ping exchange; the reply's bytes, or nothing on any failure.
  using Probe = std::function<std::optional<std::string>()>;

  // Drains the daemon's log and ends the process with status 1 without
  // running exit handlers or static destructors beside live threads.
  static void exitForRestart();

  static std::shared_ptr<SelfWatchdog>
  create(std::string socketPath, int maxFailures,
         std::function<void()> onThresholdExceeded = exitForRestart,
         log::Sink log = log::stderrSink(), Probe probe = nullptr);

  // Arms the repeating check on the watchdog's own queue.
  void start();

  // One exchange with the socket at `socketPath`. A path that does not fit a
  // socket address is refused rather than cut to another path.
  static std::optional<std::string> ping(const std::string &socketPath);
  // True only for a JSON object whose "alive" is the literal true.
  static bool replyIsAlive(std::string_view reply);

  void handleReply(const std::optional<std::string> &reply);
  int consecutiveFailures() const { return consecutiveFailures_; }

private:
  SelfWatchdog(std::string socketPath, int maxFailures, std::function<void()> onThresholdExceeded,
               log::Sink log, Probe probe);
  void recordFailure();

  std::string socketPath_;
  int maxFailures_;
  std::function<void()> onThresholdExceeded_;
  log::Sink log_;
  Probe probe_;
  std::shared_ptr<dispatch::SerialQueue> queue_;
  std::unique_ptr<dispatch::Timer> timer_;
  int consecutiveFailures_ = 0;
};

} // namespace qm
