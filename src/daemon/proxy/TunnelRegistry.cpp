#include "daemon/proxy/TunnelRegistry.h"

#include <chrono>
#include <cmath>
#include <vector>

namespace qm {

namespace {

double uptimeSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

TunnelRegistry::DeadlineClock
TunnelRegistry::DeadlineClock::on(std::shared_ptr<dispatch::SerialQueue> queue,
                                  std::function<double()> nowSeconds) {
  return {std::move(nowSeconds), [queue = std::move(queue)](dispatch::Task task, double delay) {
            queue->asyncAfter(delay, std::move(task));
          }};
}

TunnelRegistry::TunnelRegistry(SocketOps ops, std::optional<DeadlineClock> clock, log::Sink log)
    : ops_(std::move(ops)), log_(std::move(log)) {
  if (clock) {
    clock_ = std::move(*clock);
  } else {
    deadlineQueue_ = dispatch::SerialQueue::create(deadlineQueueName);
    clock_ = DeadlineClock::on(deadlineQueue_, uptimeSeconds);
  }
}

TunnelRegistry::Registered TunnelRegistry::registerTunnel(const std::string &sessionId,
                                                          const std::string &host,
                                                          std::int64_t policyGeneration,
                                                          files::Descriptor client,
                                                          files::Descriptor upstream) {
  std::lock_guard guard(lock_);
  const std::uint64_t id = nextId_++;
  Tunnel tunnel{{}, std::move(client), std::move(upstream)};
  Entry &entry = tunnel.entry;
  entry.id = id;
  entry.sessionId = sessionId;
  entry.host = host;
  entry.generation = policyGeneration;
  entry.deadlineSeconds = grantSeconds;
  entry.registeredAt = clock_.nowSeconds();
  // A map's elements stay where they are until erased, which only the
  // caller's finish does.
  const Tunnel &stored = entries_.emplace(id, std::move(tunnel)).first->second;
  armDeadlineLocked(id, grantSeconds);
  return {id, stored.client, stored.upstream};
}

void TunnelRegistry::finish(std::uint64_t id) {
  std::lock_guard guard(lock_);
  cancelWorkLocked(id);
  const auto found = entries_.find(id);
  if (found == entries_.end()) {
    return;
  }
  Tunnel tunnel = std::move(found->second);
  entries_.erase(found);
  ops_.close(std::move(tunnel.client));
  ops_.close(std::move(tunnel.upstream));
}

int TunnelRegistry::abortiveKill(const std::set<std::string> &sessionIds) {
  if (sessionIds.empty()) {
    return 0;
  }
  std::lock_guard guard(lock_);
  int killed = 0;
  for (auto &[id, tunnel] : entries_) {
    if (sessionIds.count(tunnel.entry.sessionId) != 0) {
      killLocked(tunnel, std::nullopt);
      ++killed;
    }
  }
  return killed;
}

int TunnelRegistry::abortiveKillAll() {
  std::lock_guard guard(lock_);
  for (auto &[id, tunnel] : entries_) {
    killLocked(tunnel, std::nullopt);
  }
  return static_cast<int>(entries_.size());
}

void TunnelRegistry::setRenewalAuthorizer(RenewalAuthorizer authorizer) {
  std::lock_guard guard(lock_);
  renewalAuthorizer_ = std::move(authorizer);
}

std::optional<TunnelRegistry::Entry> TunnelRegistry::entry(std::uint64_t id) const {
  std::lock_guard guard(lock_);
  const auto found = entries_.find(id);
  if (found == entries_.end()) {
    return std::nullopt;
  }
  return found->second.entry;
}

void TunnelRegistry::armDeadlineLocked(std::uint64_t id, double seconds) {
  auto work = std::make_shared<WorkItem>();
  if (const auto old = deadlineWork_.find(id); old != deadlineWork_.end()) {
    old->second->cancelled = true;
  }
  deadlineWork_[id] = work;
  clock_.schedule(
      [weak = weak_from_this(), id, work] {
        if (auto registry = weak.lock()) {
          registry->deadlineFired(id, work);
        }
      },
      seconds);
}

void TunnelRegistry::deadlineFired(std::uint64_t id, const WorkHandle &work) {
  RenewalQuery query;
  std::uint64_t epoch = 0;
  RenewalAuthorizer authorizer;
  {
    std::lock_guard guard(lock_);
    if (work->cancelled) {
      return;
    }
    deadlineWork_.erase(id);
    const auto found = entries_.find(id);
    if (found == entries_.end() || found->second.entry.killed) {
      return;
    }
    Entry &entry = found->second.entry;
    if (!renewalAuthorizer_) {
      killLocked(found->second, std::string("noAuthorizer"));
      return;
    }
    epoch = ++entry.renewalEpoch;
    entry.renewalPending = true;
    query = {id, entry.sessionId, entry.host, entry.generation,
             clock_.nowSeconds() - entry.registeredAt};

    auto timeout = std::make_shared<WorkItem>();
    if (const auto old = renewalTimeoutWork_.find(id); old != renewalTimeoutWork_.end()) {
      old->second->cancelled = true;
    }
    renewalTimeoutWork_[id] = timeout;
    clock_.schedule(
        [weak = weak_from_this(), id, epoch, timeout] {
          if (auto registry = weak.lock()) {
            registry->resolveRenewal(id, epoch, RenewalVerdict::deny("engineTimeout"), timeout);
          }
        },
        renewalAnswerTimeout);
    authorizer = renewalAuthorizer_;
  }
  // Never called under the lock: the engine may answer synchronously.
  authorizer(query, [weak = weak_from_this(), id, epoch](RenewalVerdict verdict) {
    auto registry = weak.lock();
    if (!registry) {
      return;
    }
    // Answers are funnelled onto the deadline queue, so resolutions are serial.
    registry->clock_.schedule(
        [weak, id, epoch, verdict = std::move(verdict)] {
          if (auto held = weak.lock()) {
            held->resolveRenewal(id, epoch, verdict, nullptr);
          }
        },
        0);
  });
}

void TunnelRegistry::resolveRenewal(std::uint64_t id, std::uint64_t epoch,
                                    const RenewalVerdict &verdict, const WorkHandle &timeoutWork) {
  std::lock_guard guard(lock_);
  if (timeoutWork && timeoutWork->cancelled) {
    return;
  }
  const auto found = entries_.find(id);
  if (found == entries_.end()) {
    return;
  }
  Entry &entry = found->second.entry;
  // A late answer after a time-out, or a time-out after an answer.
  if (!entry.renewalPending || entry.renewalEpoch != epoch || entry.killed) {
    return;
  }
  entry.renewalPending = false;
  if (const auto pending = renewalTimeoutWork_.find(id); pending != renewalTimeoutWork_.end()) {
    pending->second->cancelled = true;
    renewalTimeoutWork_.erase(pending);
  }
  if (verdict.kind == RenewalVerdict::Kind::deny) {
    killLocked(found->second, verdict.reason);
    return;
  }
  ++entry.renewals;
  armDeadlineLocked(id, entry.deadlineSeconds.value_or(grantSeconds));
}

void TunnelRegistry::killLocked(Tunnel &tunnel, const std::optional<std::string> &capReason) {
  Entry &entry = tunnel.entry;
  ops_.armAbortive(tunnel.client.get());
  ops_.armAbortive(tunnel.upstream.get());
  ops_.shutdownRDWR(tunnel.client.get());
  ops_.shutdownRDWR(tunnel.upstream.get());
  entry.killed = true;
  entry.renewalPending = false;
  cancelWorkLocked(entry.id);
  if (capReason) {
    const auto age = static_cast<long long>(std::trunc(clock_.nowSeconds() - entry.registeredAt));
    log_("metered tunnel RST at cap: reason=" + log::escapeOutside(*capReason) +
         " age=" + std::to_string(age) + "s renewals=" + std::to_string(entry.renewals) +
         " session=" + log::escapeOutside(entry.sessionId));
  }
}

void TunnelRegistry::cancelWorkLocked(std::uint64_t id) {
  for (auto *table : {&deadlineWork_, &renewalTimeoutWork_}) {
    if (const auto found = table->find(id); found != table->end()) {
      found->second->cancelled = true;
      table->erase(found);
    }
  }
}

} // namespace qm
