#pragma once

#include "base/net/Nat64Prefixes.h"
#include "base/net/PacketHeaders.h"
#include "content-filter/FlowSource.h"
#include "content-filter/dns-learning/DnsPacketLearner.h"
#include "content-filter/queueing/HeldFlows.h"
#include "platform/Clocks.h"
#include "platform/PacketQueue.h"
#include "platform/SocketEndpoints.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace qm {

// The filter's way with each queued packet: a DNS question or answer
// teaches what it may, a new flow goes to the handler named by what its
// address was answered for, and a peeked flow's data is held, in order,
// until the handler's verdict, which becomes the connection's mark.
class PacketJudge : public platform::PacketDecider {
public:
  struct Env {
    platform::PacketQueueLayout layout;
    std::shared_ptr<const platform::Clocks> clocks;
    // The process owning a flow's socket, looked up only when a rule asks;
    // flows carry none when unset.
    std::function<std::optional<int>(const platform::SocketEndpoints &)> socketOwner;
    std::function<void(std::string_view)> logError;
    // The NAT64 prefixes whose addresses are known by the names of the IPv4
    // address they embed; the standard ones when unset.
    std::shared_ptr<const net::Nat64Prefixes> nat64Prefixes;
    // Whose DNS questions are the machine's own (DnsPacketLearner);
    // machineAskers() when unset.
    std::function<bool(std::uint32_t account)> asksForTheMachine;
    // Whose are a system service's, asked for others (DnsPacketLearner);
    // serviceAccounts() when unset.
    std::function<bool(std::uint32_t account)> asksForOthers;
    // The DNS servers the machine is set up to ask (DnsPacketLearner); none
    // when unset.
    std::function<bool(std::string_view address)> isConfiguredDnsServer;
    // The account owning an account's id, for sharing out the learnt names'
    // tables; each its own when unset.
    LearntHostNames::OwnerOf ownerOf;
  };

  // The machine's own askers: root.
  static std::function<bool(std::uint32_t account)> machineAskers();
  // The system's services' accounts, none of which is a person's: those
  // below the first person's, and `resolver`, the one the machine's
  // resolver service runs as, where there is one.
  static std::function<bool(std::uint32_t account)>
  serviceAccounts(std::optional<std::uint32_t> resolver = std::nullopt);

  explicit PacketJudge(Env env);

  // Where packets' flows go.
  void deliverTo(FlowHandler &handler) { handler_ = &handler; }

  std::vector<platform::PacketVerdict>
  handlePacket(std::uint32_t packetId, platform::PacketHook hook, std::uint32_t mark,
               std::span<const std::uint8_t> packet,
               const platform::PacketOrigin &origin = {}) override;
  // Refuses held flows whose packets waited past their deadline.
  std::vector<platform::PacketVerdict> tick() override;
  // Every held packet let go unmarked.
  std::vector<platform::PacketVerdict> releaseAll() override;

  // For tests, between packets.
  const HeldFlows &held() const { return held_; }

private:
  static HeldFlows::Key keyOf(const net::PacketHeaders &headers);
  FlowInfo flowFor(std::uint32_t mark, const net::PacketHeaders &headers,
                   std::optional<std::uint32_t> owner);
  std::vector<platform::PacketVerdict> newFlow(std::uint32_t packetId, std::uint32_t mark,
                                               const net::PacketHeaders &headers,
                                               const platform::PacketOrigin &origin);
  // Where the held data of a flow first queued in queue `index` waits.
  std::size_t heldQueueFor(std::size_t index) const;
  std::vector<platform::PacketVerdict> peekedData(std::uint32_t packetId, std::uint32_t mark,
                                                  const net::PacketHeaders &headers);
  std::vector<platform::PacketVerdict> release(const HeldFlows::Released &released, bool allow,
                                               std::uint32_t mark);
  void refuseOverflow(std::vector<platform::PacketVerdict> &out, std::uint32_t mark);
  std::uint32_t withVerdict(std::uint32_t mark, std::uint32_t verdictMark) const;
  std::uint64_t now() const { return env_.clocks ? env_.clocks->uptimeNs() : 0; }

  Env env_;
  FlowHandler *handler_ = nullptr;
  DnsPacketLearner dns_;
  // Held flows are opened and read by every reading thread.
  mutable std::mutex heldLock_;
  HeldFlows held_;
  std::atomic<std::uint64_t> nextIdentifier_{1};
};

} // namespace qm
