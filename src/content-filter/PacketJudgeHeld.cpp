#include "content-filter/PacketJudge.h"

// A peeked flow's data, held until its verdict or a bound.

namespace qm {

std::vector<platform::PacketVerdict> PacketJudge::release(const HeldFlows::Released &released,
                                                          bool allow, std::uint32_t mark) {
  std::vector<platform::PacketVerdict> out;
  const std::uint32_t verdictMark = allow ? env_.layout.allowMark : env_.layout.dropMark;
  for (const std::uint32_t id : released.packetIds) {
    out.push_back({id, true, withVerdict(mark, verdictMark), true, released.heldIn});
  }
  return out;
}

void PacketJudge::refuseOverflow(std::vector<platform::PacketVerdict> &out, std::uint32_t mark) {
  // Too many packets or flows held: the oldest flows are refused rather than
  // let through unread.
  for (const auto &released : held_.overflow()) {
    handler_->handleOutboundDataComplete(released.flow);
    auto refused = release(released, false, mark);
    out.insert(out.end(), refused.begin(), refused.end());
  }
}

std::vector<platform::PacketVerdict> PacketJudge::peekedData(std::uint32_t packetId,
                                                             std::uint32_t mark,
                                                             const net::PacketHeaders &headers) {
  const HeldFlows::Key key = keyOf(headers);
  std::lock_guard lock(heldLock_);
  const FlowInfo *flow = held_.find(key);
  if (flow == nullptr) {
    // Decided a moment ago, this packet already on its way: the verdict
    // stands. Otherwise the flow was let go at a bound, or peeked by an
    // earlier run of the filter: its start can no longer be read, so it is
    // refused, never let through unread.
    const bool allowed = held_.verdictOf(key).value_or(false);
    return {{packetId, true,
             withVerdict(mark, allowed ? env_.layout.allowMark : env_.layout.dropMark)}};
  }
  if (headers.payload.empty() && !headers.tcpEnds) {
    // An ACK or keep-alive: nothing to read, nothing to hold.
    return {{packetId, true, std::nullopt}};
  }
  std::vector<platform::PacketVerdict> out;
  std::optional<DataVerdict> verdict;
  bool endsHere = false;
  if (!headers.payload.empty()) {
    const auto added = held_.add(key, packetId, headers.tcpSequence, headers.payload, now());
    switch (added.kind) {
    case HeldFlows::Added::Kind::unknown:
      return {{packetId, true, withVerdict(mark, env_.layout.dropMark)}};
    case HeldFlows::Added::Kind::duplicate:
      // The original is still held; this retransmitted copy is not needed.
      return {{packetId, false, std::nullopt}};
    case HeldFlows::Added::Kind::held:
    case HeldFlows::Added::Kind::full:
      if (added.bytes) {
        verdict = handler_->handleOutboundData(*flow, 0, *added.bytes);
      }
      if (added.kind == HeldFlows::Added::Kind::full &&
          (!verdict || verdict->kind == DataVerdict::Kind::peek)) {
        // Held to the flow's bound without a verdict: the platform ends the
        // hold, and a flow not read to its verdict is refused.
        handler_->handleOutboundDataComplete(*flow);
        verdict = DataVerdict::drop();
      }
      break;
    }
  } else {
    endsHere = true;
  }
  if (headers.tcpEnds && (!verdict || verdict->kind == DataVerdict::Kind::peek)) {
    // The sender has ended its data before a verdict.
    verdict = handler_->handleOutboundDataComplete(*flow);
  }
  std::optional<std::uint32_t> endMark;
  if (verdict && verdict->kind != DataVerdict::Kind::peek) {
    const bool allowed = verdict->kind == DataVerdict::Kind::allow;
    if (auto released = held_.close(key, allowed)) {
      out = release(*released, allowed, mark);
    }
    endMark = withVerdict(mark, allowed ? env_.layout.allowMark : env_.layout.dropMark);
  }
  if (endsHere) {
    // A bare FIN or RST goes after the flow's held packets, with its verdict.
    out.push_back({packetId, true, endMark});
  }
  refuseOverflow(out, mark);
  return out;
}

std::vector<platform::PacketVerdict> PacketJudge::tick() {
  std::vector<platform::PacketVerdict> out;
  if (handler_ == nullptr) {
    return out;
  }
  std::lock_guard lock(heldLock_);
  // Packets kept waiting too long: the hold ends, and the flow, never read to
  // its verdict, is refused.
  for (const auto &released : held_.expired(now())) {
    handler_->handleOutboundDataComplete(released.flow);
    auto verdicts = release(released, false, env_.layout.peekMark);
    out.insert(out.end(), verdicts.begin(), verdicts.end());
  }
  return out;
}

std::vector<platform::PacketVerdict> PacketJudge::releaseAll() {
  std::vector<platform::PacketVerdict> released;
  std::lock_guard lock(heldLock_);
  for (const auto &flow : held_.releaseAll()) {
    for (const std::uint32_t id : flow.packetIds) {
      released.push_back({id, true, std::nullopt, true, flow.heldIn});
    }
  }
  return released;
}

} // namespace qm
