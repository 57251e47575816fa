#pragma once

// In place of the platform's content-filter framework: the machine's new
// outbound flows reach the filter through an NFQUEUE fed by iptables rules
// (IptablesRules), read with libnetfilter_queue.

#include "base/log/RefusalLog.h"
#include "base/net/Nat64Prefixes.h"
#include "base/net/PacketHeaders.h"
#include "content-filter/dns-learning/LearntHostNames.h"
#include "content-filter/dns-learning/PendingDnsQueries.h"
#include "content-filter/dns-learning/TcpDnsAnswers.h"
#include "content-filter/queueing/AccountLanes.h"
#include "content-filter/queueing/HeldFlows.h"
#include "platform/Clocks.h"
#include "platform/FlowSource.h"
#include "platform/linux/IptablesRules.h"
#include "platform/linux/SocketOwnerLookup.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct nfq_handle;
struct nfq_q_handle;

namespace qm::platform {

// Where a queued packet came from, as far as the kernel tells.
struct PacketOrigin {
  // The account owning the socket that sent it.
  std::optional<std::uint32_t> owner;
  // Sent over loopback, whose flows are not judged.
  bool loopback = false;
  // The index of the queue it came from (see serve).
  std::size_t queue = 0;
};

class NfqueueFlowSource : public FlowSource {
public:
  // The packets the kernel keeps for the filter at most; beyond it the
  // kernel drops new packets (their senders retry) rather than queue without
  // bound.
  static constexpr std::uint32_t kernelQueueLength = 4096;

  struct Env {
    IptablesRules::Settings settings;
    IptablesRules::Runner runIptables = IptablesRules::runIptables;
    std::shared_ptr<const Clocks> clocks;
    std::function<std::optional<int>(const SocketOwnerLookup::Endpoints &)> socketOwner =
        SocketOwnerLookup::owner;
    std::function<void(std::string_view)> logError;
    // The NAT64 prefixes whose addresses are known by the names of the IPv4
    // address they embed; the standard ones when unset.
    std::shared_ptr<const net::Nat64Prefixes> nat64Prefixes;
    // This many threads read each queue (settings.queueCount of them), each
    // deciding what it read and sending the verdict itself, so that one
    // flow's verdict (and the kernel's work of passing its packet on, done by
    // the sender of the verdict) never waits for another queue's.
    std::size_t readersPerQueue = 1;
    // Each queue's readers run on the CPU whose flows the queue gets, so a
    // new flow is read, decided and passed on where it was sent, without
    // waking another CPU. Off where the CPUs are not the queues' (tests).
    bool readOnSendingCpu = false;
    // Whether a DNS question from this account's socket is the machine's
    // own, whose answers judge every account's flows; every other account's
    // judge its own alone. Root (the daemon among it) when unset.
    std::function<bool(std::uint32_t account)> asksForTheMachine;
    // Whether the account is a system service's, which may ask upstream for
    // whichever program asked it over DNS on loopback (the machine's
    // resolver, a forwarder): that program's own question and the service's
    // answer to it teach the program's account, so a service's questions
    // teach no account. serviceAccounts() when unset.
    std::function<bool(std::uint32_t account)> asksForOthers;
    // Whether the address is a DNS server the machine is set up to ask: a
    // flow to its port 53 is never judged by a learnt name, nor is a flow to
    // any port 53 of root or a system service. The servers of
    // ConfiguredDnsServers' default files when unset.
    std::function<bool(std::string_view address)> isConfiguredDnsServer;
    // The machine's accounts as the filter starts, placed in their lanes
    // before it reads a packet: no account's first flows share another's
    // queue, and no placement's iptables runs beside the first flows judged.
    std::function<std::vector<std::uint32_t>()> accountsAtStart;
    // The account owning an account's id (the user whose subordinate id it
    // is), for sharing out the learnt names' tables; /etc/subuid as it is
    // at start when unset.
    LearntHostNames::OwnerOf ownerOf;
  };

  // The machine's own askers: root.
  static std::function<bool(std::uint32_t account)> machineAskers();
  // The system's services' accounts, none of which is a person's: those
  // below the first person's (1000), and the one systemd-resolved runs as,
  // where there is one.
  static std::function<bool(std::uint32_t account)> serviceAccounts();

  explicit NfqueueFlowSource(Env env);
  ~NfqueueFlowSource() override;

  std::optional<std::string> startFilter(FlowHandler &handler) override;
  std::optional<std::string> run() override;
  void stopFilter() override;

  // Where packets' flows go; startFilter sets it too.
  void deliverTo(FlowHandler &handler) { handler_ = &handler; }

  // One packet as the queue delivers it (from the IP header on), with its
  // current mark, the hook it was queued at and its origin; the verdict goes to
  // `verdict` (packet id, accept or drop, mark). Public for tests, which
  // drive the flow logic without a kernel.
  struct PacketVerdict {
    std::uint32_t packetId = 0;
    bool accept = true;
    std::optional<std::uint32_t> mark;
    // A held data packet of a peeked flow: it waits in the queue of index
    // `heldIn` (the first for the system's flows, a person's lane for its
    // own), whichever queue's packet released it.
    bool held = false;
    std::size_t heldIn = 0;

    bool operator==(const PacketVerdict &) const = default;
  };
  enum class Hook { localOut, localIn };
  std::vector<PacketVerdict> handlePacket(std::uint32_t packetId, Hook hook, std::uint32_t mark,
                                          std::span<const std::uint8_t> packet,
                                          const PacketOrigin &origin = {});
  // A queue's netlink socket and the queue's number.
  struct QueueSocket {
    int fd = -1;
    std::uint16_t number = 0;
  };
  // Reads each queue's messages on `readersPerQueue` threads until
  // stopFilter, sending each packet's verdicts back through the socket of
  // the queue it waits in. The system's queues come first (settings'
  // queueCount of them; their held packets wait in queues[0]), then the
  // persons' lanes. run() serves the kernel's queues. Public for tests,
  // which serve socket pairs.
  void serve(const std::vector<QueueSocket> &queues);

  // Keeps each person among `accounts` in a lane of its own (AccountLanes),
  // adding and removing the rules that place them; an account not placed
  // (a rule that could not be applied, tried again next time) shares the
  // lane of the accounts not placed meanwhile. Called now and then as accounts come and go.
  void placeAccounts(const std::vector<std::uint32_t> &accounts);

  // Refuses held flows whose packets waited past their deadline; called by
  // the loop about once a second.
  std::vector<PacketVerdict> tick();

  // For tests, between packets.
  const HeldFlows &held() const { return held_; }

  // The kernel dropped packets it could not hand over to queue `number`:
  // logged the first time and then at most once a minute per queue with a
  // count, since whoever floods the machine with flows causes it as often as
  // they like. Called by the readers; public for tests.
  void noteOverrun(std::uint16_t number);

private:
  FlowInfo flowFor(std::uint32_t mark, const net::PacketHeaders &headers,
                   std::optional<std::uint32_t> owner);
  std::vector<PacketVerdict> newFlow(std::uint32_t packetId, std::uint32_t mark,
                                     const net::PacketHeaders &headers, const PacketOrigin &origin);
  // Where the held data of a flow first queued in queue `index` waits.
  std::size_t heldQueueFor(std::size_t index) const;
  std::vector<PacketVerdict> peekedData(std::uint32_t packetId, std::uint32_t mark,
                                        const net::PacketHeaders &headers);
  // A DNS question leaving, over UDP or in a TCP stream; whether the packet
  // may pass.
  bool noteQuestion(const net::PacketHeaders &headers, std::optional<std::uint32_t> owner);
  // A DNS answer arriving, over UDP or in a TCP stream; it teaches only as
  // the answer to a question noted. Whether the packet may pass.
  bool learnFrom(const net::PacketHeaders &headers);
  // Whose flows the answer to this account's question judges; none when no
  // owner was told for the question, or the machine's resolver service
  // asked it for a program, whose own question teaches its account.
  std::optional<LearntHostNames::Asker> askerOf(PendingDnsQueries::Account account) const;
  // The counted lines' sink and clock.
  log::Sink errorLine();
  std::function<double()> uptimeSeconds() const;
  // `held`, after a line (counted, once a minute at most) when an
  // account's answer was not held for want of a table.
  bool heldOrTold(bool held, const LearntHostNames::Asker &asker);
  std::vector<PacketVerdict> release(const HeldFlows::Released &released, bool allow,
                                     std::uint32_t mark);
  void refuseOverflow(std::vector<PacketVerdict> &out, std::uint32_t mark);
  std::uint32_t withVerdict(std::uint32_t mark, std::uint32_t verdictMark) const;

  void readQueue(const std::vector<QueueSocket> &queues, std::size_t index, bool ticks);
  // The system's queues, then the persons' lanes.
  std::vector<std::uint16_t> queueNumbers() const;

  Env env_;
  FlowHandler *handler_ = nullptr;
  LearntHostNames learnt_;
  PendingDnsQueries questions_;
  // Both ends of each DNS stream over TCP: the client's questions and the
  // server's answers.
  TcpDnsAnswers tcpQuestions_;
  TcpDnsAnswers tcpAnswers_;
  // The handler's rules tell which learnt names the learner holds against
  // others.
  HostNameLearner::Keeps keepsLearnt_;
  log::RefusalLog overruns_;
  // Answers not learnt for want of a table.
  log::RefusalLog learning_;
  // Held flows are opened and read by every reading thread.
  mutable std::mutex heldLock_;
  HeldFlows held_;
  std::atomic<std::uint64_t> nextIdentifier_{1};
  std::atomic<bool> stopping_{false};
  // One handle per queue, so each queue has a socket (and readers) of its own.
  struct OpenQueue {
    nfq_handle *handle = nullptr;
    nfq_q_handle *queue = nullptr;
  };
  std::vector<OpenQueue> open_;
  bool rulesApplied_ = false;
  std::mutex lanesLock_;
  AccountLanes lanes_;
};

} // namespace qm::platform
