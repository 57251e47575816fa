/*
 * Collects the execs a test reports and hands them over in one batch, under a lock so that
 * reporting and taking may happen on different threads. Pids and the mark for gaps belong to one
 * batch and are gone after a take, while a refusal and the unwatched accounts last and show in
 * every later take.
 */
#pragma once

#include "platform/ExecWatch.h"

#include <mutex>
#include <utility>

namespace qm::platform {

// Execs a test reports, handed out once.
class FakeExecWatch final : public ExecWatch {
public:
  explicit FakeExecWatch(std::uint64_t mountNamespace = 1) : mountNamespace_(mountNamespace) {}

  std::uint64_t mountNamespace() const override { return mountNamespace_; }
  Execs takeExecs() override {
    std::lock_guard guard(lock_);
    Execs taken = std::exchange(pending_, {});
    // Applied after the batch is taken, so a refusal overrides a gap recorded by loseSome().
    if (refused_) {
      taken.told = Told::nothing;
    }
    taken.unwatchedAccounts = unwatchedAccounts_;
    return taken;
  }

  void report(std::int32_t pid) {
    std::lock_guard guard(lock_);
    pending_.pids.push_back(pid);
  }
  // The next take says some exec went untold.
  void loseSome() {
    std::lock_guard guard(lock_);
    pending_.told = Told::withGaps;
  }
  void leaveUnwatched(std::uint32_t account) {
    std::lock_guard guard(lock_);
    unwatchedAccounts_.push_back(account);
  }
  void refuse() {
    std::lock_guard guard(lock_);
    refused_ = true;
  }

private:
  mutable std::mutex lock_;
  const std::uint64_t mountNamespace_;
  bool refused_ = false;
  std::vector<std::uint32_t> unwatchedAccounts_;
  Execs pending_;
};

} // namespace qm::platform
