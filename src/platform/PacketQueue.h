#pragma once

// In place of the platform's content-filter framework: the kernel keeps the
// machine's new outbound flows' packets (and the DNS answers coming back) in
// queues of the filter's, and releases each with the verdict sent back. The
// port reads and writes those queues and the rules that fill them; what the
// packets mean is decided by a PacketDecider.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qm::platform {

// Where a queued packet came from, as far as the kernel tells.
struct PacketOrigin {
  // The account owning the socket that sent it.
  std::optional<std::uint32_t> owner;
  // Sent over loopback, whose flows are not judged.
  bool loopback = false;
  // The index of the queue it came from (see PacketQueueLayout).
  std::size_t queue = 0;
};

// Leaving the machine, or arriving at it.
enum class PacketHook { localOut, localIn };

// What is sent back for one queued packet: accept or drop, and the mark it
// leaves with.
struct PacketVerdict {
  std::uint32_t packetId = 0;
  bool accept = true;
  std::optional<std::uint32_t> mark;
  // A held data packet of a peeked flow: it waits in the queue of index
  // `heldIn`, whichever queue's packet released it.
  bool held = false;
  std::size_t heldIn = 0;

  bool operator==(const PacketVerdict &) const = default;
};

// The queues and marks a PacketQueue has: what its decider needs to know of
// them.
struct PacketQueueLayout {
  // The mark bits a verdict owns, and its three verdicts within them: the
  // flow is allowed, refused, or peeked (its data keeps coming to the queue
  // until its verdict).
  std::uint32_t markMask = 0;
  std::uint32_t allowMark = 0;
  std::uint32_t dropMark = 0;
  std::uint32_t peekMark = 0;
  // Queue indexes below this are the system's, whose held data waits in the
  // first; each above is one person's lane, whose held data waits there.
  std::size_t systemQueues = 1;
  // The lanes persons' accounts are placed in (placeAccount), from 0.
  std::size_t placedLanes = 0;
};

// Decides the packets the queues' readers hand over; called from several
// threads at once.
class PacketDecider {
public:
  virtual ~PacketDecider() = default;
  // One packet (from the IP header on), with its current mark; its verdicts
  // and those of any packets it releases.
  virtual std::vector<PacketVerdict> handlePacket(std::uint32_t packetId, PacketHook hook,
                                                  std::uint32_t mark,
                                                  std::span<const std::uint8_t> packet,
                                                  const PacketOrigin &origin) = 0;
  // About once a second, by one reader: verdicts on packets held too long.
  virtual std::vector<PacketVerdict> tick() = 0;
  // Reading has stopped and the rules are gone: whatever is still held.
  virtual std::vector<PacketVerdict> releaseAll() = 0;
};

class PacketQueue {
public:
  virtual ~PacketQueue() = default;
  virtual PacketQueueLayout layout() const = 0;
  // Makes every queue, the persons' lanes too, then the rules that fill
  // them. An error text when it cannot.
  virtual std::optional<std::string> open() = 0;
  // Hands each queue's packets to `decider` until stop and sends its
  // verdicts back; then removes the rules, so new flows stop coming, and
  // lets go what the decider still holds. An error text when delivery fails.
  virtual std::optional<std::string> serve(PacketDecider &decider) = 0;
  // Safe from any thread and from a signal-driven shutdown path.
  virtual void stop() = 0;
  // Adds (`add`) or removes the rule that puts `account`'s packets in lane
  // `lane`; whether it took. Once stopping, no rule is added or removed.
  virtual bool placeAccount(std::uint32_t account, std::size_t lane, bool add) = 0;
};

} // namespace qm::platform
