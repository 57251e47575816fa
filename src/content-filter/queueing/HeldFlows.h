#pragma once

#include "base/net/FlowEnds.h"
#include "content-filter/FlowSource.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qm {

// The TCP flows whose outbound bytes a content filter is reading before it
// decides. Their data packets are held in the kernel's queue (by packet id)
// until the verdict, so no byte reaches the network before it; their bytes
// are put back in order here. A flow waits for its first bytes as long as it
// lives: an idle connection holds no packet, only its entry here. Everything
// is bounded: bytes per flow, packets per flow, packets over all flows, how
// long packets may wait, and the flows held at once. A flow let go at a
// bound was not read, so it is refused; the verdicts of the flows let go
// last are kept for their packets that were already on the way.
class HeldFlows {
public:
  using Key = FlowEnds;

  struct Limits {
    std::size_t maxBytesPerFlow = 8192;
    std::size_t maxPacketsPerFlow = 64;
    std::size_t maxPackets = 4096;
    // How long a flow's packets may wait for its verdict, from the first one
    // held.
    std::uint64_t maxHoldNs = 5'000'000'000ULL;
    // Flows held at once, most of them waiting for their first bytes; as
    // many verdicts are kept.
    std::size_t maxFlows = 4096;
  };

  // What to do with a data packet of a held flow.
  struct Added {
    enum class Kind {
      // Not a held flow.
      unknown,
      // Bytes already held (a retransmission): discard this copy.
      duplicate,
      // Held; `bytes` is the in-order prefix when it grew, for the filter.
      held,
      // Held, but the flow reached a per-flow bound: decide it now.
      full,
    };
    Kind kind = Kind::unknown;
    std::optional<std::vector<std::uint8_t>> bytes;
  };

  // A flow released by a bound or a deadline, with its held packet ids.
  struct Released {
    FlowInfo flow;
    std::vector<std::uint32_t> packetIds;
    // Where its packets wait, as open() was told.
    std::size_t heldIn = 0;
  };

  explicit HeldFlows(Limits limits) : limits_(limits) {}
  HeldFlows() : HeldFlows(Limits{}) {}

  // A flow whose first outbound byte follows the SYN's sequence number, its
  // data packets to wait in the queue `heldIn` names. Replaces a held flow of
  // the same key (the ports were reused); its packets are returned to be
  // released.
  std::optional<Released> open(const Key &key, FlowInfo flow, std::uint32_t synSequence,
                               std::size_t heldIn = 0);

  Added add(const Key &key, std::uint32_t packetId, std::uint32_t sequence,
            std::span<const std::uint8_t> payload, std::uint64_t nowNs);

  // The flow's info, if it is held.
  const FlowInfo *find(const Key &key) const;

  // The flow is decided: its packet ids, to be released with the verdict,
  // which is kept for the flow's packets already on the way.
  std::optional<Released> close(const Key &key, bool allowed);

  // Whether a flow no longer held was allowed; nullopt when its verdict is
  // no longer kept (or it was never held).
  std::optional<bool> verdictOf(const Key &key) const;

  // Flows whose packets waited past their deadline, and the oldest flows
  // while the packets held over all flows, or the flows, exceed their
  // bound: all refused.
  std::vector<Released> expired(std::uint64_t nowNs);
  std::vector<Released> overflow();

  // Every flow, when the filter stops; no verdict is kept.
  std::vector<Released> releaseAll();

  std::size_t flowCount() const { return flows_.size(); }
  std::size_t packetCount() const { return packets_; }

private:
  struct Segment {
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> bytes;
  };
  struct Flow {
    FlowInfo info;
    std::uint32_t firstSequence = 0;
    // Set when the first packet is held.
    std::optional<std::uint64_t> deadlineNs;
    std::uint64_t openedOrder = 0;
    std::size_t heldIn = 0;
    std::vector<std::uint32_t> packetIds;
    std::vector<Segment> segments;
    std::size_t contiguous = 0;
  };

  Released release(std::map<Key, Flow>::iterator found);
  void remember(const Key &key, bool allowed);
  static std::size_t contiguousLength(const std::vector<Segment> &segments);
  static std::vector<std::uint8_t> prefix(const std::vector<Segment> &segments, std::size_t length);

  Limits limits_;
  std::map<Key, Flow> flows_;
  // The held flows by when they were opened, the oldest first.
  std::map<std::uint64_t, Key> byAge_;
  std::size_t packets_ = 0;
  std::uint64_t nextOrder_ = 0;
  // The verdicts of flows let go, the oldest first out.
  std::map<Key, bool> decided_;
  std::deque<Key> decidedOrder_;
};

} // namespace qm
