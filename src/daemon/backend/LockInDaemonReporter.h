#pragma once

#include "base/dispatch/SerialQueue.h"
#include "base/dispatch/Timer.h"
#include "base/json/Json.h"
#include "base/log/LogLine.h"
#include "daemon/backend/LeaseHoleProbe.h"
#include "daemon/backend/LeaseMissingMarker.h"
#include "daemon/backend/LockInTransport.h"
#include "lock-in/LockInBackoff.h"
#include "lock-in/LockInCredential.h"
#include "lock-in/LockInQueue.h"
#include "platform/Clocks.h"
#include "platform/HttpClient.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qm {

// The daemon's side of the lock-in streak. Every tick (20 s after start, then
// every 300 s), while a device-bound credential is held, it flushes the queued
// "off" observations under the send policy and, while the engine enforces,
// sends a heartbeat and "on" observations. Everything runs on its own serial
// queue; requests block that queue, so at most one is in flight.
class LockInDaemonReporter : public std::enable_shared_from_this<LockInDaemonReporter> {
public:
  static constexpr const char *queueName = "com.corvanta.daemon.lock-in";
  static constexpr const char *heartbeatPath = "/tasks/lock-in/heartbeat/";
  static constexpr const char *observationsPath = "/tasks/lock-in/observations/";

  // What the engine says: the credential to send with (present only when it
  // is device-bound) and whether it enforces (not removal-inert, no
  // account-deletion latch).
  struct Snapshot {
    std::optional<LockInCredential> credential;
    bool enforcing = false;
  };

  // The app's last content-filter health report, as the control server
  // serves it.
  struct FilterHealth {
    std::string state;
    std::int64_t observedAgoMs = 0;
    bool operator==(const FilterHealth &) const = default;

    // The status reply's "filter_health" object; none when it is absent or
    // either member is missing or mistyped.
    static std::optional<FilterHealth> fromServed(const std::optional<json::Json> &served);
  };

  // Every outside effect of the reporter.
  struct Env {
    std::string queuePath;
    std::optional<std::string> leaseMissingPath;
    // A transport for one tick's requests.
    std::function<std::shared_ptr<LockInTransport>()> transport;
    std::function<Snapshot()> snapshot;
    std::function<std::optional<FilterHealth>()> filterHealth;
    // Continuous clock (counts sleep), nanoseconds.
    std::function<std::uint64_t()> nowNs;
    std::function<std::optional<std::string>()> bootSessionUUID;
    std::uint64_t processStartNs = 0;
    // Both take the text without the "lock in: " prefix.
    std::function<void(const std::string &)> log;
    // Logs and also sends the line to the crash reporter.
    std::function<void(const std::string &)> report;
    double heartbeatInterval = 300;
    double firstTickDelay = 20;
    // Runs every operation; a real queue named `queueName` when null.
    std::shared_ptr<dispatch::SerialQueue> queue;

    // The daemon's environment: files in the state directory, a new backend
    // client on `baseURL` for every tick, continuous time and the boot session
    // from `clocks`, log lines on standard error. `crashReport` receives the
    // whole "lock in: " line of every report.
    static Env production(const std::string &stateDir, std::string baseURL,
                          std::shared_ptr<platform::HttpClient> http,
                          std::function<Snapshot()> snapshot,
                          std::function<std::optional<FilterHealth>()> filterHealth,
                          std::shared_ptr<const platform::Clocks> clocks,
                          std::uint64_t processStartNs,
                          std::function<void(std::string_view)> crashReport);
  };

  // Loads the queue file and a pending lease-missing marker; no timer yet.
  static std::shared_ptr<LockInDaemonReporter> create(Env env);
  ~LockInDaemonReporter();
  LockInDaemonReporter(const LockInDaemonReporter &) = delete;
  LockInDaemonReporter &operator=(const LockInDaemonReporter &) = delete;

  const std::shared_ptr<dispatch::SerialQueue> &queue() const { return queue_; }

  // Arms the tick timer once; later calls do nothing. Returns at once.
  void start();
  // Records the start-up lease finding. Runs synchronously on the queue; the
  // daemon calls it once, before the engine starts and before start().
  void recordAtBoot(const LeaseHoleProbe::Finding &finding);
  // Whether this credential's heartbeats say "lease_missing"; drops a marker
  // of another boot or another account. Runs synchronously on the queue.
  bool resolveLeaseMissing(const LockInCredential &cred, const std::string &boot);

  // The timer's handler; call it on the queue.
  void tickOnQueue();

private:
  explicit LockInDaemonReporter(Env env);

  void armTimerOnQueue();
  void recordAtBootOnQueue(const LeaseHoleProbe::Finding &finding);
  void recordHoleOnQueue(const LeaseHoleProbe::Finding &finding);
  void recordLeaseMissingOnQueue();
  bool resolveLeaseMissingOnQueue(const LockInCredential &cred, const std::string &boot);
  void flushOnQueue(const LockInCredential &cred, const std::string &boot,
                    LockInTransport &transport);
  void sendOnObservationsOnQueue(const LockInCredential &cred, const std::string &boot,
                                 std::uint64_t heartbeatNowNs, LockInTransport &transport);
  void clearLeaseMissingOnQueue();
  void refuseOnQueue(const std::string &fingerprint);
  void reportQueueWriteFailureOnce();
  // The HTTP status of the answer; nullopt when none arrived.
  static std::optional<int> post(LockInTransport &transport, const std::string &path,
                                 const json::Json &body, const std::string &token);

  Env env_;
  std::shared_ptr<dispatch::SerialQueue> queue_;
  bool started_ = false;
  std::unique_ptr<dispatch::Timer> firstTimer_;
  std::unique_ptr<dispatch::Timer> timer_;
  LockInQueue store_;
  LockInBackoff backoff_;
  std::uint64_t nextFlushAtNs_ = 0;
  std::optional<std::string> refusedFingerprint_;
  std::uint64_t refusedAtNs_ = 0;
  std::optional<LeaseMissingMarker> pendingLeaseMissing_;
  bool leaseMissingUnsaved_ = false;
  bool reportedQueueWriteFailure_ = false;
  std::set<int> reportedHeartbeatStatuses_;
};

} // namespace qm
