/*
 * Keeps each undecided flow's packet ids and bytes until a verdict, a deadline or a bound lets it
 * go. open() makes the entry, add() files packets under it and hands back the in-order bytes as
 * they grow, and close(), expired() or overflow() ends it and records the verdict. Entries leave
 * only through release(), which keeps flows_, byAge_ and packets_ in step. The totals over all
 * flows are not enforced by open() or add(), only when overflow() is called.
 */
#include "content-filter/queueing/HeldFlows.h"

#include <algorithm>

namespace qm {

std::optional<HeldFlows::Released> HeldFlows::open(const Key &key, FlowInfo flow,
                                                   std::uint32_t synSequence, std::size_t heldIn) {
  // The old entry must go first: emplace below would leave it in place, with a second byAge_ entry
  // for the same key.
  std::optional<Released> replaced;
  if (const auto found = flows_.find(key); found != flows_.end()) {
    replaced = release(found);
  }
  Flow held;
  held.info = std::move(flow);
  held.firstSequence = synSequence + 1;
  held.openedOrder = nextOrder_++;
  held.heldIn = heldIn;
  byAge_.emplace(held.openedOrder, key);
  flows_.emplace(key, std::move(held));
  return replaced;
}

const FlowInfo *HeldFlows::find(const Key &key) const {
  const auto found = flows_.find(key);
  return found == flows_.end() ? nullptr : &found->second.info;
}

HeldFlows::Added HeldFlows::add(const Key &key, std::uint32_t packetId, std::uint32_t sequence,
                                std::span<const std::uint8_t> payload, std::uint64_t nowNs) {
  const auto found = flows_.find(key);
  if (found == flows_.end()) {
    return {};
  }
  Flow &flow = found->second;
  // Sequence numbers wrap; the offset from the first byte is what counts.
  const std::uint64_t offset = static_cast<std::uint32_t>(sequence - flow.firstSequence);
  // With a first byte at 0xFFFFFFF0, sequence 0x10 gives offset 32. The sum is 64 bits wide, so it
  // cannot wrap.
  const std::uint64_t end = offset + payload.size();
  // With 100 bytes contiguous, 60 bytes at offset 40 are a duplicate and 61 are not. A duplicate's
  // id is not recorded, so no later release returns it.
  if (end <= flow.contiguous ||
      std::any_of(flow.segments.begin(), flow.segments.end(), [&](const Segment &s) {
        return s.offset <= offset && offset + payload.size() <= s.offset + s.bytes.size();
      })) {
    return {Added::Kind::duplicate, std::nullopt};
  }
  flow.packetIds.push_back(packetId);
  ++packets_;
  // Set once: later packets do not extend the wait, and a flow with no packet has no deadline.
  if (!flow.deadlineNs) {
    flow.deadlineNs = nowNs + limits_.maxHoldNs;
  }
  Added added{Added::Kind::held, std::nullopt};
  // Bytes beyond the cap are never read; the packet is only held.
  if (offset < limits_.maxBytesPerFlow) {
    // With a cap of 8192, 500 bytes at offset 8000 keep 192.
    const std::size_t kept =
        std::min<std::uint64_t>(payload.size(), limits_.maxBytesPerFlow - offset);
    flow.segments.push_back({offset, {payload.begin(), payload.begin() + kept}});
    const std::size_t length = contiguousLength(flow.segments);
    // A packet past a gap leaves the length as it was, so no bytes are returned; once the gap
    // fills, the whole prefix is, not just the new part.
    if (length > flow.contiguous) {
      flow.contiguous = length;
      added.bytes = prefix(flow.segments, length);
    }
  }
  // The packet that brings the prefix to the byte cap still returns as held, so that its bytes can
  // be read; the next one reports full.
  if (flow.packetIds.size() >= limits_.maxPacketsPerFlow ||
      (flow.contiguous >= limits_.maxBytesPerFlow && !added.bytes)) {
    added.kind = Added::Kind::full;
  }
  return added;
}

// Segments lie in order of arrival, so passes repeat until none extends the length: 100-200
// followed by 0-100 needs a second pass to reach 200.
std::size_t HeldFlows::contiguousLength(const std::vector<Segment> &segments) {
  std::size_t length = 0;
  bool grew = true;
  while (grew) {
    grew = false;
    for (const Segment &s : segments) {
      if (s.offset <= length && s.offset + s.bytes.size() > length) {
        length = s.offset + s.bytes.size();
        grew = true;
      }
    }
  }
  return length;
}

std::vector<std::uint8_t> HeldFlows::prefix(const std::vector<Segment> &segments,
                                            std::size_t length) {
  std::vector<std::uint8_t> out(length);
  std::vector<bool> filled(length, false);
  // Where segments overlap, the first to arrive wins, so bytes already handed out never change in
  // a later prefix.
  for (const Segment &s : segments) {
    for (std::size_t i = 0; i < s.bytes.size() && s.offset + i < length; ++i) {
      if (!filled[s.offset + i]) {
        out[s.offset + i] = s.bytes[i];
        filled[s.offset + i] = true;
      }
    }
  }
  return out;
}

HeldFlows::Released HeldFlows::release(std::map<Key, Flow>::iterator found) {
  Released released{std::move(found->second.info), std::move(found->second.packetIds),
                    found->second.heldIn};
  packets_ -= released.packetIds.size();
  byAge_.erase(found->second.openedOrder);
  flows_.erase(found);
  return released;
}

void HeldFlows::remember(const Key &key, bool allowed) {
  // A key decided again keeps its old place in the order, so decidedOrder_ holds each key once and
  // matches decided_.
  const auto [at, added] = decided_.insert_or_assign(key, allowed);
  if (added) {
    decidedOrder_.push_back(key);
  }
  while (decided_.size() > limits_.maxFlows) {
    decided_.erase(decidedOrder_.front());
    decidedOrder_.pop_front();
  }
}

std::optional<HeldFlows::Released> HeldFlows::close(const Key &key, bool allowed) {
  const auto found = flows_.find(key);
  if (found == flows_.end()) {
    return std::nullopt;
  }
  remember(key, allowed);
  return release(found);
}

std::optional<bool> HeldFlows::verdictOf(const Key &key) const {
  const auto found = decided_.find(key);
  return found == decided_.end() ? std::nullopt : std::optional(found->second);
}

std::vector<HeldFlows::Released> HeldFlows::expired(std::uint64_t nowNs) {
  std::vector<Released> out;
  for (auto it = flows_.begin(); it != flows_.end();) {
    auto next = std::next(it);
    if (it->second.deadlineNs && nowNs >= *it->second.deadlineNs) {
      // The key lives in the entry release() erases, so it is remembered first.
      remember(it->first, false);
      out.push_back(release(it));
    }
    it = next;
  }
  return out;
}

std::vector<HeldFlows::Released> HeldFlows::overflow() {
  std::vector<Released> out;
  while ((packets_ > limits_.maxPackets || flows_.size() > limits_.maxFlows) && !flows_.empty()) {
    // Oldest by opening, whether or not it holds packets.
    const auto oldest = flows_.find(byAge_.begin()->second);
    remember(oldest->first, false);
    out.push_back(release(oldest));
  }
  return out;
}

std::vector<HeldFlows::Released> HeldFlows::releaseAll() {
  std::vector<Released> out;
  while (!flows_.empty()) {
    out.push_back(release(flows_.begin()));
  }
  return out;
}

} // namespace qm
