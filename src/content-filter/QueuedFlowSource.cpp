/*
 * Joins a packet queue to the judge that decides its packets and to the accounts' lanes. The queue
 * must open before accounts are placed or packets served.
 */
#include "content-filter/QueuedFlowSource.h"

namespace qm {

PacketJudge::Env QueuedFlowSource::withLayout(PacketJudge::Env judge,
                                              const platform::PacketQueue &queue) {
  judge.layout = queue.layout();
  return judge;
}

// queue_ is declared before judge_ and lanes_, so it is set by the time both read its layout.
QueuedFlowSource::QueuedFlowSource(Env env)
    : queue_(std::move(env.queue)), accountsAtStart_(std::move(env.accountsAtStart)),
      judge_(withLayout(std::move(env.judge), *queue_)), lanes_(queue_->layout().placedLanes) {}

std::optional<std::string> QueuedFlowSource::startFilter(FlowHandler &handler) {
  judge_.deliverTo(handler);
  if (auto error = queue_->open()) {
    return error;
  }
  if (accountsAtStart_) {
    placeAccounts(accountsAtStart_());
  }
  return std::nullopt;
}

std::optional<std::string> QueuedFlowSource::run() { return queue_->serve(judge_); }

void QueuedFlowSource::stopFilter() { queue_->stop(); }

void QueuedFlowSource::placeAccounts(const std::vector<std::uint32_t> &accounts) {
  // Held through the queue's calls, so two callers cannot work from the same lanes.
  std::lock_guard lock(lanesLock_);
  const auto changes = lanes_.toward(accounts);
  for (const auto &gone : changes.leave) {
    queue_->placeAccount(gone.account, gone.lane, false);
    lanes_.left(gone.account);
  }
  for (const auto &placed : changes.take) {
    // Recorded only once its rule is applied; a failed account is tried again next call.
    if (queue_->placeAccount(placed.account, placed.lane, true)) {
      lanes_.took(placed);
    }
  }
}

} // namespace qm
