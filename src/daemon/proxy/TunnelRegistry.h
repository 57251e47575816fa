#pragma once

#include "base/dispatch/SerialQueue.h"
#include "base/dispatch/Task.h"
#include "base/files/Descriptor.h"
#include "base/log/LogLine.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace qm {

// Every live tunnel of the metered proxy. Each tunnel is granted 60 s at a
// time; at its deadline the engine is asked whether it may go on, and the
// tunnel is reset when the answer is no, comes later than 2 s, or cannot be
// asked. The engine also resets tunnels by session or all at once.
//
// The registry owns each tunnel's two sockets. A reset is abortive (zero
// linger, both directions shut down) but never closes: a relay may still be
// polling them, and only `finish` closes them, under the lock, so a
// descriptor number is never freed while an entry still names it.
class TunnelRegistry : public std::enable_shared_from_this<TunnelRegistry> {
public:
  struct Entry {
    std::uint64_t id = 0;
    std::string sessionId;
    std::string host;
    std::int64_t generation = 0;
    std::optional<double> deadlineSeconds;
    double registeredAt = 0;
    std::uint64_t renewalEpoch = 0;
    bool renewalPending = false;
    int renewals = 0;
    bool killed = false;
  };

  struct RenewalQuery {
    std::uint64_t tunnelId = 0;
    std::string sessionId;
    std::string host;
    std::int64_t policyGeneration = 0;
    double ageSeconds = 0;

    bool operator==(const RenewalQuery &) const = default;
  };

  struct RenewalVerdict {
    enum class Kind { deny, renew };
    Kind kind = Kind::deny;
    std::string reason; // for `deny`

    static RenewalVerdict deny(std::string reason) { return {Kind::deny, std::move(reason)}; }
    static RenewalVerdict renew() { return {Kind::renew, {}}; }
    bool operator==(const RenewalVerdict &) const = default;
  };

  using RenewalAuthorizer =
      std::function<void(const RenewalQuery &, std::function<void(RenewalVerdict)> completion)>;

  // What a reset does to a socket the registry holds, and what a finish
  // does with it: `close` is handed the owner, which closes what it holds
  // when the call lets it go. Each does nothing for an empty one.
  struct SocketOps {
    std::function<void(int fd)> armAbortive;
    std::function<void(int fd)> shutdownRDWR;
    std::function<void(files::Descriptor fd)> close;

    // Zero linger, shutdown(SHUT_RDWR) and close(2); failures are logged to
    // `log` and otherwise ignored (a shutdown of a socket no longer connected
    // is silent).
    static SocketOps real(log::Sink log = log::stderrSink());
    // For registries whose tunnels carry no traffic: a reset does nothing
    // and a finish closes unlogged.
    static SocketOps inert();
  };

  struct DeadlineClock {
    std::function<double()> nowSeconds;
    std::function<void(dispatch::Task task, double delaySeconds)> schedule;

    // Runs work on `queue` after delays measured by `nowSeconds`'s clock.
    static DeadlineClock on(std::shared_ptr<dispatch::SerialQueue> queue,
                            std::function<double()> nowSeconds);
  };

  static constexpr double grantSeconds = 60;
  static constexpr double renewalAnswerTimeout = 2.0;
  static constexpr const char *deadlineQueueName = "com.corvanta.daemon.tunnel-deadline";

  // Without a clock, deadlines run on the uptime clock (a grant does not
  // elapse while the machine sleeps) on the registry's own deadline queue.
  explicit TunnelRegistry(SocketOps ops, std::optional<DeadlineClock> clock = std::nullopt,
                          log::Sink log = log::stderrSink());
  TunnelRegistry(const TunnelRegistry &) = delete;
  TunnelRegistry &operator=(const TunnelRegistry &) = delete;

  // A tunnel taken in, and its sockets as the registry holds them: the
  // caller may use them until it finishes the tunnel, and only the caller
  // finishes it.
  struct Registered {
    std::uint64_t id;
    const files::Descriptor &client;
    const files::Descriptor &upstream;
  };
  // Stores a tunnel with its first grant armed; ids start at 1 and are never
  // reused.
  Registered registerTunnel(const std::string &sessionId, const std::string &host,
                            std::int64_t policyGeneration, files::Descriptor client,
                            files::Descriptor upstream);
  // Ends a tunnel: drops its pending work and closes both sockets.
  void finish(std::uint64_t id);
  // Resets the tunnels of these sessions; returns how many.
  int abortiveKill(const std::set<std::string> &sessionIds);
  // Resets every tunnel (killed ones again); returns how many entries there are.
  int abortiveKillAll();
  void setRenewalAuthorizer(RenewalAuthorizer authorizer);

  // A copy of the entry, for status and tests.
  std::optional<Entry> entry(std::uint64_t id) const;

private:
  // A scheduled piece of work; cancelled under the lock, checked under it
  // when the work runs.
  struct WorkItem {
    bool cancelled = false;
  };
  using WorkHandle = std::shared_ptr<WorkItem>;

  void armDeadlineLocked(std::uint64_t id, double seconds);
  void deadlineFired(std::uint64_t id, const WorkHandle &work);
  void resolveRenewal(std::uint64_t id, std::uint64_t epoch, const RenewalVerdict &verdict,
                      const WorkHandle &timeoutWork);
  // An entry and the sockets it names.
  struct Tunnel {
    Entry entry;
    files::Descriptor client;
    files::Descriptor upstream;
  };

  void killLocked(Tunnel &tunnel, const std::optional<std::string> &capReason);
  void cancelWorkLocked(std::uint64_t id);

  mutable std::mutex lock_;
  std::map<std::uint64_t, Tunnel> entries_;
  std::uint64_t nextId_ = 1;
  SocketOps ops_;
  std::shared_ptr<dispatch::SerialQueue> deadlineQueue_;
  std::map<std::uint64_t, WorkHandle> deadlineWork_;
  std::map<std::uint64_t, WorkHandle> renewalTimeoutWork_;
  RenewalAuthorizer renewalAuthorizer_;
  DeadlineClock clock_;
  log::Sink log_;
};

} // namespace qm
