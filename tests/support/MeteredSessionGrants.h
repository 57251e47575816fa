#pragma once

// The fake backend's answers to the daemon's opens of metered app sessions:
// each open granted a session of its own whose budget ends a set time after
// the open, or refused once the test says so; closes are acknowledged.

#include "support/FakeBackend.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qm::testing {

// Wall-clock epoch seconds, as the backend's budgets are given.
inline double wallNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class MeteredSessionGrants {
public:
  // Sessions "`name`-1", "`name`-2", ..., each of `budgetSeconds`.
  MeteredSessionGrants(fakes::FakeBackend &backend, std::string name, double budgetSeconds)
      : granted_(std::make_shared<Granted>()) {
    // The backend answers from its own thread, and may still be asked after
    // this is gone: what it answers from is shared with it.
    backend.respond("POST", "/tasks/auto-track/",
                    [granted = granted_, name = std::move(name),
                     budgetSeconds](const fakes::RecordedRequest &) {
                      std::lock_guard lock(granted->mutex);
                      if (granted->refusing) {
                        return fakes::FakeReply::json({{"detail", "no session"}}, 500);
                      }
                      granted->budgetEnd = wallNow() + budgetSeconds;
                      return fakes::FakeReply::json(
                          {{"session_id", name + "-" + std::to_string(++granted->count)},
                           {"auto_track_until_epoch", *granted->budgetEnd}});
                    });
    backend.on("POST", "/tasks/auto-track/close/",
               fakes::FakeReply::json(nlohmann::json::object()));
  }

  // Every open from now on is refused.
  void refuse() {
    std::lock_guard lock(granted_->mutex);
    granted_->refusing = true;
  }
  int count() const {
    std::lock_guard lock(granted_->mutex);
    return granted_->count;
  }
  // When the budget of the last session granted ends; nullopt before any.
  std::optional<double> lastBudgetEnd() const {
    std::lock_guard lock(granted_->mutex);
    return granted_->budgetEnd;
  }

private:
  struct Granted {
    std::mutex mutex;
    bool refusing = false;
    int count = 0;
    std::optional<double> budgetEnd;
  };
  std::shared_ptr<Granted> granted_;
};

} // namespace qm::testing
