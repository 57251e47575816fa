#pragma once

#include "platform/AdminRunner.h"

#include <functional>
#include <mutex>

namespace qm::platform {

// Records every run and answers from `answer` (succeeded by default). Runs
// may come from a worker queue, so the record is guarded.
class FakeAdminRunner : public AdminRunner {
public:
  struct Call {
    AdminVerb verb;
    std::vector<AdminFlag> flags;
    double timeoutSeconds = 0;
  };
  std::function<AdminRunOutcome(AdminVerb)> answer;

  AdminRunOutcome run(AdminVerb verb, const std::vector<AdminFlag> &flags,
                      double timeoutSeconds) override {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back({verb, flags, timeoutSeconds});
    }
    return answer ? answer(verb) : AdminRunOutcome::succeeded();
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

} // namespace qm::platform
