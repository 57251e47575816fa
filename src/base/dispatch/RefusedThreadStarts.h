#pragma once

#include "base/dispatch/DeadlineAlarm.h"
#include "base/dispatch/ThreadStart.h"

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qm::dispatch::testing {

// Makes this process's thread starts fail, as on a machine out of threads,
// while refuse(true) holds, and keeps the lines the starters log. The alarm
// (which retries refused starts) is started first, as programs do at start.
class RefusedThreadStarts {
public:
  RefusedThreadStarts() : state_(std::make_shared<State>()) {
    DeadlineAlarm::shared();
    threads::setLog([state = state_](std::string_view line) {
      std::lock_guard lock(state->mutex);
      state->lines.emplace_back(line);
    });
    threads::setRefusalForTesting([state = state_] {
      ++state->attempts;
      if (!state->refusing.load()) {
        return 0;
      }
      ++state->refusals;
      return EAGAIN;
    });
  }
  ~RefusedThreadStarts() {
    threads::setRefusalForTesting(nullptr);
    threads::setLog(nullptr);
  }
  RefusedThreadStarts(const RefusedThreadStarts &) = delete;
  RefusedThreadStarts &operator=(const RefusedThreadStarts &) = delete;

  void refuse(bool refusing) { state_->refusing.store(refusing); }
  std::size_t refusals() const { return state_->refusals.load(); }
  // Every start asked for, refused or not.
  std::size_t attempts() const { return state_->attempts.load(); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(state_->mutex);
    return state_->lines;
  }

private:
  struct State {
    std::atomic<bool> refusing{true};
    std::atomic<std::size_t> refusals{0};
    std::atomic<std::size_t> attempts{0};
    mutable std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<State> state_;
};

} // namespace qm::dispatch::testing
