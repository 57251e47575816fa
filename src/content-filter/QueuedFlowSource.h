#pragma once

#include "content-filter/FlowSource.h"
#include "content-filter/PacketJudge.h"
#include "content-filter/queueing/AccountLanes.h"
#include "platform/PacketQueue.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qm {

// The machine's flows as their packets reach the filter's queues: the
// queues' packets go to a PacketJudge, and each person's account is kept in
// a lane (a queue) of its own.
class QueuedFlowSource : public FlowSource {
public:
  struct Env {
    std::shared_ptr<platform::PacketQueue> queue;
    // The judge's settings; its layout is the queue's.
    PacketJudge::Env judge;
    // The machine's accounts as the filter starts, placed in their lanes
    // before it reads a packet: no account's first flows share another's
    // queue, and no placement's rule runs beside the first flows judged.
    std::function<std::vector<std::uint32_t>()> accountsAtStart;
  };

  explicit QueuedFlowSource(Env env);

  std::optional<std::string> startFilter(FlowHandler &handler) override;
  std::optional<std::string> run() override;
  void stopFilter() override;

  // Keeps each person among `accounts` in a lane of its own (AccountLanes),
  // adding and removing the rules that place them; an account not placed
  // (a rule that could not be applied, tried again next time) shares the
  // lane of the accounts not placed meanwhile. Called now and then as
  // accounts come and go.
  void placeAccounts(const std::vector<std::uint32_t> &accounts);

  PacketJudge &judge() { return judge_; }

private:
  static PacketJudge::Env withLayout(PacketJudge::Env judge, const platform::PacketQueue &queue);

  std::shared_ptr<platform::PacketQueue> queue_;
  std::function<std::vector<std::uint32_t>()> accountsAtStart_;
  PacketJudge judge_;
  std::mutex lanesLock_;
  AccountLanes lanes_;
};

} // namespace qm
