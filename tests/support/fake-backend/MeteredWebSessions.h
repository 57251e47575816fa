#pragma once

// The backend's side of metered web sessions for the fake backend program:
// it opens a session for a metered domain, keeps it in the lease of the
// blocking-state frame (ordered by "state_gen"), accepts heartbeats, ends it
// at its CLOSE, and writes one line per exchange to a log a person reads.
// While a session is open the balance falls at `kCoinsPerMinute`, and the
// frame carries that rate, so the daemon's balance falls with it; each open
// and close pushes the new frame.

#include "support/FakeBackend.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace qm::fakes {

class MeteredWebSessions {
public:
  static constexpr double kCoinsPerMinute = 1.0;

  // `policy` is the frame served without sessions; `domains` are metered by
  // the daemon, which then serves them to this account's device.
  MeteredWebSessions(nlohmann::json policy, std::vector<std::string> domains, std::FILE *log);

  // Answers the blocking-state frame and the web auto-track endpoints.
  void serve(FakeBackend &backend);

  nlohmann::json blockingState() const;
  FakeReply open(const RecordedRequest &request);
  FakeReply heartbeat(const RecordedRequest &request);
  FakeReply close(const RecordedRequest &request);

private:
  nlohmann::json activeSessionsLocked() const;
  nlohmann::json frameLocked(double now) const;
  // The balance at `now`: what was left at the last open or close, less what
  // the open sessions spent since; never below 0.
  double balanceLocked(double now) const;
  // Settles the balance at `now`, before the set of open sessions changes.
  void settleLocked(double now);
  // The frame after an open or a close, pushed to the daemon's stream.
  void pushLocked(double now);
  void logLine(const std::string &line) const;

  mutable std::mutex mutex_;
  nlohmann::json policy_;
  std::vector<std::string> domains_;
  std::FILE *log_;
  // Open sessions: id to domain.
  std::map<std::string, std::string> sessions_;
  std::int64_t stateGen_ = 1;
  int opened_ = 0;
  double balance_ = 0;
  double balanceAt_ = 0;
  FakeBackend *backend_ = nullptr;
};

} // namespace qm::fakes
