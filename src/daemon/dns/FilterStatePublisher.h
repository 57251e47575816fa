#pragma once

#include "base/dispatch/SerialQueue.h"
#include "base/dispatch/Timer.h"
#include "base/files/AtomicFile.h"
#include "base/log/LogLine.h"
#include "daemon/dns/FilterLease.h"
#include "daemon/dns/FilterState.h"
#include "daemon/dns/FilterStateEncoding.h"
#include "platform/Clocks.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace qm {

// The process's one publisher of filter_state.json. It remembers the last
// state handed to it, stamps a fresh lease on every write and renews the
// lease with a heartbeat, so the content filter enforces only while the
// daemon is alive. Once retired it never stamps a lease again.
class FilterStatePublisher {
public:
  using LeaseProvider = std::function<std::optional<FilterLease>()>;
  // Writes the file's whole text, handed on a run at a time
  // (FilterStateWriter::writeRuns).
  using Writer = std::function<bool(const files::Producer &text, const std::string &directory)>;
  using QueueFactory = std::function<std::shared_ptr<dispatch::SerialQueue>(const std::string &)>;

  static constexpr const char *kQueueName = "com.corvanta.daemon.filter-lease";
  static constexpr double kHeartbeatIntervalSeconds = 10.0;

  struct Environment {
    LeaseProvider leaseProvider;
    // Runs with the publisher's lock held; it must not call back into it.
    Writer writer;
    QueueFactory makeQueue;
    log::Sink log = log::stderrSink();
  };

  // Leases from `clocks`, FilterStateWriter::write, a real heartbeat queue.
  static Environment productionEnvironment(std::shared_ptr<const platform::Clocks> clocks,
                                           log::Sink log = log::stderrSink());
  static std::shared_ptr<FilterStatePublisher> create(Environment environment);

  // The process's publisher: the one installed at start-up. Before that, one
  // that can make no lease (every write says so in an ENFORCEMENT-HEALTH line).
  static std::shared_ptr<FilterStatePublisher> shared();
  static void installShared(std::shared_ptr<FilterStatePublisher> publisher);

  // Remembers and writes the state with a fresh lease; once retired, writes
  // it as given without a lease. While the heartbeat runs, a state equal to
  // the one last written with a lease is not written again: the file already
  // holds it and the heartbeat keeps its lease fresh. Returns whether the
  // file holds the state.
  bool publish(const FilterState &state, const std::string &directory);
  // Re-stamps and rewrites the last published state; false when retired,
  // when nothing was published yet, or when the write failed.
  bool heartbeat();
  // Starts the renewal timer on its own queue; later calls change nothing.
  void startHeartbeat(double intervalSeconds);
  // The heartbeat timer's handler.
  void heartbeatTick();
  void retire();
  // Retires the publisher and writes the EMPTY terminal state unstamped.
  bool publishEmptyTerminal(const std::string &directory);
  // The lease of the last successful stamped write.
  std::optional<FilterLease> lastLease() const;

  explicit FilterStatePublisher(Environment environment);

private:
  bool stampAndWrite(const FilterStateEncoding &encoding, const std::string &directory);

  Environment environment_;
  mutable std::mutex lock_;
  // The last published state, kept encoded: a renewal only re-stamps it.
  std::optional<std::pair<FilterStateEncoding, std::string>> last_;
  std::optional<FilterLease> lastLease_;
  // The last write put the remembered state on disk with a lease.
  bool lastWriteLeased_ = false;
  std::shared_ptr<dispatch::SerialQueue> queue_;
  std::unique_ptr<dispatch::Timer> timer_;
  bool retired_ = false;
  std::weak_ptr<FilterStatePublisher> self_;
};

} // namespace qm
