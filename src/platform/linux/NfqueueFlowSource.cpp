#include "platform/linux/NfqueueFlowSource.h"

#include "base/dispatch/ThreadStart.h"
#include "platform/linux/ConfiguredDnsServers.h"
#include "platform/linux/SubordinateIds.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <libmnl/libmnl.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <sys/socket.h>
#include <thread>

namespace qm::platform {

namespace {

constexpr int kTCP = 6;
constexpr int kUDP = 17;
constexpr std::uint64_t tickIntervalNs = 1'000'000'000ULL;

HeldFlows::Key keyOf(const net::PacketHeaders &headers) {
  return {headers.sourceAddress, headers.sourcePort.value_or(0), headers.destinationAddress,
          headers.destinationPort.value_or(0)};
}

// Every network namespace's loopback device has this index.
constexpr std::uint32_t loopbackIndex = 1;

// The flow a packet from the server belongs to, keyed from the client's end.
HeldFlows::Key clientKeyOf(const net::PacketHeaders &headers) {
  return {headers.destinationAddress, headers.destinationPort.value_or(0), headers.sourceAddress,
          headers.sourcePort.value_or(0)};
}

NfqueueFlowSource::Env withPrefixes(NfqueueFlowSource::Env env) {
  if (!env.nat64Prefixes) {
    env.nat64Prefixes = std::make_shared<net::Nat64Prefixes>();
  }
  if (!env.asksForTheMachine) {
    env.asksForTheMachine = NfqueueFlowSource::machineAskers();
  }
  if (!env.asksForOthers) {
    env.asksForOthers = NfqueueFlowSource::serviceAccounts();
  }
  if (!env.isConfiguredDnsServer) {
    env.isConfiguredDnsServer =
        [servers = std::make_shared<ConfiguredDnsServers>(ConfiguredDnsServers::defaultPaths(),
                                                          env.clocks)](std::string_view address) {
          return servers->contains(address);
        };
  }
  env.settings.accountQueueCount =
      std::min(env.settings.accountQueueCount, IptablesRules::maxLanes);
  if (!env.ownerOf) {
    env.ownerOf = [ids = SubordinateIds::load()](std::uint32_t account) {
      return ids.ownerOf(account);
    };
  }
  return env;
}

// The account a service runs as, looked up once at start.
std::optional<std::uint32_t> accountNamed(const char *name) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd *found = nullptr;
  if (::getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return found->pw_uid;
}

} // namespace

NfqueueFlowSource::NfqueueFlowSource(Env env)
    : env_(withPrefixes(std::move(env))), learnt_(LearntHostNames::Bounds{}, env_.ownerOf),
      questions_(PendingDnsQueries::Bounds{}, env_.ownerOf),
      tcpQuestions_(TcpDnsAnswers::Bounds{}, env_.ownerOf),
      tcpAnswers_(TcpDnsAnswers::Bounds{}, env_.ownerOf),
      keepsLearnt_([this](std::string_view name) { return handler_->keepsLearntName(name); }),
      overruns_(errorLine(), uptimeSeconds()), learning_(errorLine(), uptimeSeconds()),
      lanes_(IptablesRules::placedLanes(env_.settings)) {}

log::Sink NfqueueFlowSource::errorLine() {
  return [this](std::string_view line) {
    if (env_.logError) {
      env_.logError(line);
    }
  };
}

std::function<double()> NfqueueFlowSource::uptimeSeconds() const {
  return [this]() -> double {
    return env_.clocks ? static_cast<double>(env_.clocks->uptimeNs()) / 1e9 : 0;
  };
}

std::function<bool(std::uint32_t)> NfqueueFlowSource::machineAskers() {
  // Only the machine's own programs run as root: no account can ask as it.
  return [](std::uint32_t account) { return account == 0; };
}

std::function<bool(std::uint32_t)> NfqueueFlowSource::serviceAccounts() {
  const auto resolver = accountNamed("systemd-resolve");
  return [resolver](std::uint32_t account) {
    return (account != 0 && account < AccountLanes::firstPerson) || account == resolver;
  };
}

void NfqueueFlowSource::noteOverrun(std::uint16_t number) {
  const std::string queue = "queue " + std::to_string(number);
  overruns_.refusedFrom(queue + "'s senders", "queue overrun",
                        "queue overrun: packets dropped by the kernel (" + queue + ")");
}

bool NfqueueFlowSource::heldOrTold(bool held, const LearntHostNames::Asker &asker) {
  if (!held && asker.account) {
    // One line for every account refused so, not one each: ids past the
    // tables (a user namespace's thousands) would each write their own.
    learning_.refusedFrom("accounts without a table", "no table of learnt names",
                          "answers to uid " + std::to_string(*asker.account) +
                              " not learnt for want of a table: all " +
                              std::to_string(LearntHostNames::Bounds{}.accounts) +
                              " accounts' tables of learnt names are taken; its lookups are "
                              "refused until one frees");
  }
  return held;
}

std::size_t NfqueueFlowSource::heldQueueFor(std::size_t index) const {
  return index < std::max<std::size_t>(env_.settings.queueCount, 1) ? 0 : index;
}

void NfqueueFlowSource::placeAccounts(const std::vector<std::uint32_t> &accounts) {
  std::lock_guard lock(lanesLock_);
  // Once stopping, the rules are going: none is added to them.
  if (stopping_.load()) {
    return;
  }
  const auto changes = lanes_.toward(accounts);
  for (const auto &gone : changes.leave) {
    IptablesRules::applyAccount(env_.settings, env_.runIptables, gone.account, gone.lane, false);
    lanes_.left(gone.account);
  }
  for (const auto &placed : changes.take) {
    if (IptablesRules::applyAccount(env_.settings, env_.runIptables, placed.account, placed.lane,
                                    true)) {
      lanes_.took(placed);
    }
  }
}

NfqueueFlowSource::~NfqueueFlowSource() {
  for (const OpenQueue &open : open_) {
    // The library frees a queue's handle only once the kernel has
    // acknowledged its unbinding, and a reply crowded out by packets still
    // queued on the socket fails that: asked again, the handle is freed.
    for (int attempt = 0; open.queue != nullptr && attempt < 3; ++attempt) {
      if (nfq_destroy_queue(open.queue) == 0) {
        break;
      }
    }
    if (open.handle != nullptr) {
      nfq_close(open.handle);
    }
  }
  if (rulesApplied_) {
    IptablesRules::remove(env_.settings, env_.runIptables);
  }
}

std::uint32_t NfqueueFlowSource::withVerdict(std::uint32_t mark, std::uint32_t verdictMark) const {
  return (mark & ~env_.settings.markMask) | verdictMark;
}

FlowInfo NfqueueFlowSource::flowFor(std::uint32_t mark, const net::PacketHeaders &headers,
                                    std::optional<std::uint32_t> owner) {
  FlowInfo flow;
  flow.identifier = nextIdentifier_++;
  flow.sourceAccount = owner;
  // A new flow's packet carries its socket's mark; the verdict bits are ours.
  flow.socketMark = mark & ~env_.settings.markMask;
  flow.socketProtocol = headers.protocol;
  flow.endpointHost = headers.destinationAddress;
  if (headers.destinationPort) {
    flow.endpointPort = std::to_string(*headers.destinationPort);
  }
  const std::uint64_t now = env_.clocks ? env_.clocks->uptimeNs() : 0;
  // Judged by the machine's answers and its own account's.
  const auto account = owner.value_or(PendingDnsQueries::unknownAccount);
  // Except DNS to the machine's own servers, and root's and its services'
  // DNS (a forwarder's upstreams may be set where no file here tells):
  // whoever runs a zone can name their address after a blocked name, and
  // every lookup would stop. No person runs as those accounts.
  const bool machinesDns =
      headers.destinationPort == 53 &&
      ((owner && (env_.asksForTheMachine(*owner) || env_.asksForOthers(*owner))) ||
       env_.isConfiguredDnsServer(headers.destinationAddress));
  std::vector<std::string> names;
  if (!machinesDns) {
    names = learnt_.lookup(headers.destinationAddress, account, now);
    // Through a NAT64 gateway the flow reaches the IPv4 address it embeds,
    // and the names answered for that.
    for (const std::string &embedded :
         env_.nat64Prefixes->embeddedIPv4s(headers.destinationAddress)) {
      for (std::string &name : learnt_.lookup(embedded, account, now)) {
        if (std::find(names.begin(), names.end(), name) == names.end()) {
          names.push_back(std::move(name));
        }
      }
    }
  }
  if (!names.empty()) {
    flow.remoteHostname = std::move(names.front());
    flow.otherHostnames.assign(std::make_move_iterator(names.begin() + 1),
                               std::make_move_iterator(names.end()));
    flow.namesFromDnsAnswers = true;
  }
  if (env_.socketOwner && headers.sourcePort &&
      (headers.protocol == kTCP || headers.protocol == kUDP)) {
    SocketOwnerLookup::Endpoints endpoints{headers.protocol,           headers.isV6,
                                           headers.sourceAddress,      *headers.sourcePort,
                                           headers.destinationAddress, *headers.destinationPort};
    // Looked up once, and only when a rule asks.
    auto cached = std::make_shared<std::optional<std::optional<int>>>();
    flow.sourceProcess = [lookup = env_.socketOwner, endpoints, cached] {
      if (!*cached) {
        *cached = lookup(endpoints);
      }
      return **cached;
    };
  }
  return flow;
}

std::vector<NfqueueFlowSource::PacketVerdict>
NfqueueFlowSource::release(const HeldFlows::Released &released, bool allow, std::uint32_t mark) {
  std::vector<PacketVerdict> out;
  const std::uint32_t verdictMark = allow ? env_.settings.allowMark : env_.settings.dropMark;
  for (const std::uint32_t id : released.packetIds) {
    out.push_back({id, true, withVerdict(mark, verdictMark), true, released.heldIn});
  }
  return out;
}

std::vector<NfqueueFlowSource::PacketVerdict>
NfqueueFlowSource::newFlow(std::uint32_t packetId, std::uint32_t mark,
                           const net::PacketHeaders &headers, const PacketOrigin &origin) {
  FlowInfo flow = flowFor(mark, headers, origin.owner);
  const NewFlowVerdict verdict = handler_->handleNewFlow(flow);
  switch (verdict.kind) {
  case NewFlowVerdict::Kind::allow:
    return {{packetId, true, withVerdict(mark, env_.settings.allowMark)}};
  case NewFlowVerdict::Kind::drop:
    return {{packetId, true, withVerdict(mark, env_.settings.dropMark)}};
  case NewFlowVerdict::Kind::filterData:
    break;
  }
  // Only a TCP flow seen from its SYN can be read from its first byte; any
  // other gives up at once, as a flow whose data ended.
  if (headers.protocol != kTCP || !headers.tcpSyn) {
    const DataVerdict data = handler_->handleOutboundDataComplete(flow);
    const bool allow = data.kind != DataVerdict::Kind::drop;
    return {{packetId, true,
             withVerdict(mark, allow ? env_.settings.allowMark : env_.settings.dropMark)}};
  }
  if (!headers.payload.empty()) {
    // Bytes in the SYN itself (TCP Fast Open): a SYN waits in no queue of
    // ours, so they are judged now, and a flow they do not settle is refused.
    DataVerdict data = handler_->handleOutboundData(flow, 0, headers.payload);
    if (data.kind == DataVerdict::Kind::peek) {
      handler_->handleOutboundDataComplete(flow);
      data = DataVerdict::drop();
    }
    const bool allow = data.kind == DataVerdict::Kind::allow;
    return {{packetId, true,
             withVerdict(mark, allow ? env_.settings.allowMark : env_.settings.dropMark)}};
  }
  std::vector<PacketVerdict> out;
  std::lock_guard lock(heldLock_);
  if (auto replaced = held_.open(keyOf(headers), std::move(flow), headers.tcpSequence,
                                 heldQueueFor(origin.queue))) {
    handler_->handleOutboundDataComplete(replaced->flow);
    out = release(*replaced, true, mark);
  }
  out.push_back({packetId, true, withVerdict(mark, env_.settings.peekMark)});
  refuseOverflow(out, mark);
  return out;
}

void NfqueueFlowSource::refuseOverflow(std::vector<PacketVerdict> &out, std::uint32_t mark) {
  // Too many packets or flows held: the oldest flows are refused rather than
  // let through unread.
  for (const auto &released : held_.overflow()) {
    handler_->handleOutboundDataComplete(released.flow);
    auto refused = release(released, false, mark);
    out.insert(out.end(), refused.begin(), refused.end());
  }
}

std::vector<NfqueueFlowSource::PacketVerdict>
NfqueueFlowSource::peekedData(std::uint32_t packetId, std::uint32_t mark,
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
             withVerdict(mark, allowed ? env_.settings.allowMark : env_.settings.dropMark)}};
  }
  if (headers.payload.empty() && !headers.tcpEnds) {
    // An ACK or keep-alive: nothing to read, nothing to hold.
    return {{packetId, true, std::nullopt}};
  }
  std::vector<PacketVerdict> out;
  std::optional<DataVerdict> verdict;
  bool endsHere = false;
  if (!headers.payload.empty()) {
    const auto added = held_.add(key, packetId, headers.tcpSequence, headers.payload,
                                 env_.clocks ? env_.clocks->uptimeNs() : 0);
    switch (added.kind) {
    case HeldFlows::Added::Kind::unknown:
      return {{packetId, true, withVerdict(mark, env_.settings.dropMark)}};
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
    endMark = withVerdict(mark, allowed ? env_.settings.allowMark : env_.settings.dropMark);
  }
  if (endsHere) {
    // A bare FIN or RST goes after the flow's held packets, with its verdict.
    out.push_back({packetId, true, endMark});
  }
  refuseOverflow(out, mark);
  return out;
}

std::vector<NfqueueFlowSource::PacketVerdict>
NfqueueFlowSource::handlePacket(std::uint32_t packetId, Hook hook, std::uint32_t mark,
                                std::span<const std::uint8_t> packet, const PacketOrigin &origin) {
  const auto headers = net::PacketHeaders::parse(packet);
  if (!headers || handler_ == nullptr) {
    return {{packetId, true, std::nullopt}};
  }
  if (hook == Hook::localIn) {
    return {{packetId, learnFrom(*headers), std::nullopt}};
  }
  const std::uint32_t verdict = mark & env_.settings.markMask;
  const bool question =
      headers->destinationPort == 53 && (headers->protocol == kTCP || headers->protocol == kUDP);
  // A refused flow's packets never leave, so they ask nothing.
  if (question && verdict != env_.settings.dropMark && !noteQuestion(*headers, origin.owner)) {
    return {{packetId, false, std::nullopt}};
  }
  if (verdict == env_.settings.peekMark) {
    return peekedData(packetId, mark, *headers);
  }
  if (question && (verdict != 0 || origin.loopback)) {
    // Queued only for the question it carries: a decided flow's verdict
    // stands, and loopback's flows are not judged.
    return {{packetId, true, std::nullopt}};
  }
  return newFlow(packetId, mark, *headers, origin);
}

bool NfqueueFlowSource::noteQuestion(const net::PacketHeaders &headers,
                                     std::optional<std::uint32_t> owner) {
  const std::uint64_t now = env_.clocks ? env_.clocks->uptimeNs() : 0;
  const auto account = owner.value_or(PendingDnsQueries::unknownAccount);
  const HeldFlows::Key flow = keyOf(headers);
  if (headers.protocol == kUDP) {
    questions_.sent(flow, PendingDnsQueries::Transport::udp, headers.payload, account, now);
    return true;
  }
  const auto read = tcpQuestions_.add(
      flow, {headers.tcpSequence, headers.tcpSyn, headers.tcpEnds, headers.payload, now, account});
  for (const auto &message : read.messages) {
    questions_.sent(flow, PendingDnsQueries::Transport::tcp, message, account, now);
  }
  return !read.refused;
}

std::optional<LearntHostNames::Asker>
NfqueueFlowSource::askerOf(PendingDnsQueries::Account account) const {
  // No owner is told for a stream's bytes sent after its socket closed: no
  // account can be held to what such a question's answer teaches, and no
  // client waits for it.
  if (account == PendingDnsQueries::unknownAccount || env_.asksForOthers(account)) {
    return std::nullopt;
  }
  return env_.asksForTheMachine(account) ? LearntHostNames::Asker::machine()
                                         : LearntHostNames::Asker::of(account);
}

bool NfqueueFlowSource::learnFrom(const net::PacketHeaders &headers) {
  if (headers.sourcePort != 53) {
    return true;
  }
  const std::uint64_t now = env_.clocks ? env_.clocks->uptimeNs() : 0;
  const HeldFlows::Key flow = clientKeyOf(headers);
  if (headers.protocol == kUDP) {
    const auto asker =
        questions_.answered(flow, PendingDnsQueries::Transport::udp, headers.payload, now);
    if (const auto who = asker ? askerOf(*asker) : std::nullopt) {
      return heldOrTold(learnt_.learn(headers.payload, *who, now, keepsLearnt_), *who);
    }
  } else if (headers.protocol == kTCP) {
    // The answers are read for the account that opened the stream; a stream
    // whose start (and so whose questions) this filter did not see passes
    // unread.
    TcpDnsAnswers::Account account = 0;
    if (headers.tcpSyn) {
      const auto opener = tcpQuestions_.accountOf(flow);
      if (!opener) {
        return true;
      }
      account = *opener;
      // A stream whose answers could not be held never starts: once its
      // bytes have passed, they would pass again unread when resent.
      const auto who = askerOf(account);
      if (who && !heldOrTold(learnt_.hasRoomFor(*who, now), *who)) {
        return false;
      }
    }
    // Learnt before this segment's verdict, so before the client reads the
    // answer it completes.
    const auto read =
        tcpAnswers_.add(keyOf(headers), {headers.tcpSequence, headers.tcpSyn, headers.tcpEnds,
                                         headers.payload, now, account});
    bool held = true;
    for (const auto &message : read.messages) {
      const auto asker = questions_.answered(flow, PendingDnsQueries::Transport::tcp, message, now);
      if (const auto who = asker ? askerOf(*asker) : std::nullopt) {
        held = heldOrTold(learnt_.learn(message, *who, now, keepsLearnt_), *who) && held;
      }
    }
    return !read.refused && held;
  }
  return true;
}

std::vector<NfqueueFlowSource::PacketVerdict> NfqueueFlowSource::tick() {
  std::vector<PacketVerdict> out;
  if (handler_ == nullptr) {
    return out;
  }
  std::lock_guard lock(heldLock_);
  // Packets kept waiting too long: the hold ends, and the flow, never read to
  // its verdict, is refused.
  for (const auto &released : held_.expired(env_.clocks ? env_.clocks->uptimeNs() : 0)) {
    handler_->handleOutboundDataComplete(released.flow);
    auto verdicts = release(released, false, env_.settings.peekMark);
    out.insert(out.end(), verdicts.begin(), verdicts.end());
  }
  return out;
}

namespace {

using QueueSocket = NfqueueFlowSource::QueueSocket;

// Packets are read and verdicts written straight through the queues' sockets:
// reads and sends on a netlink socket are safe from several threads at once,
// and the library's own calls share state that is not. A verdict goes to the
// queue its packet waits in: held packets wait in the first.
void sendVerdicts(const std::vector<QueueSocket> &queues, std::size_t index,
                  const std::vector<NfqueueFlowSource::PacketVerdict> &all) {
  for (const auto &v : all) {
    const std::size_t waitsIn = v.held ? v.heldIn : index;
    const QueueSocket &queue = queues[waitsIn < queues.size() ? waitsIn : 0];
    char buffer[256];
    nlmsghdr *message = nfq_nlmsg_put(buffer, NFQNL_MSG_VERDICT, queue.number);
    nfq_nlmsg_verdict_put(message, static_cast<int>(v.packetId), v.accept ? NF_ACCEPT : NF_DROP);
    if (v.mark) {
      nfq_nlmsg_verdict_put_mark(message, *v.mark);
    }
    while (::send(queue.fd, message, message->nlmsg_len, 0) < 0 && errno == EINTR) {
    }
  }
}

// Every packet message of one read, decided in order.
void decideMessages(NfqueueFlowSource &source, char *buffer, std::size_t length,
                    const std::vector<QueueSocket> &queues, std::size_t index) {
  const auto *message = reinterpret_cast<const nlmsghdr *>(buffer);
  int left = static_cast<int>(length);
  for (; mnl_nlmsg_ok(message, left); message = mnl_nlmsg_next(message, &left)) {
    if (message->nlmsg_type != ((NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_PACKET)) {
      continue;
    }
    nlattr *attributes[NFQA_MAX + 1] = {};
    if (nfq_nlmsg_parse(message, attributes) < 0 || attributes[NFQA_PACKET_HDR] == nullptr ||
        mnl_attr_get_payload_len(attributes[NFQA_PACKET_HDR]) < sizeof(nfqnl_msg_packet_hdr)) {
      continue;
    }
    nfqnl_msg_packet_hdr header{};
    std::memcpy(&header, mnl_attr_get_payload(attributes[NFQA_PACKET_HDR]), sizeof header);
    const std::uint32_t mark =
        attributes[NFQA_MARK] != nullptr && mnl_attr_get_payload_len(attributes[NFQA_MARK]) >= 4
            ? ntohl(mnl_attr_get_u32(attributes[NFQA_MARK]))
            : 0;
    std::span<const std::uint8_t> bytes;
    if (attributes[NFQA_PAYLOAD] != nullptr) {
      bytes = {static_cast<const std::uint8_t *>(mnl_attr_get_payload(attributes[NFQA_PAYLOAD])),
               mnl_attr_get_payload_len(attributes[NFQA_PAYLOAD])};
    }
    const auto hook = header.hook == NF_INET_LOCAL_IN ? NfqueueFlowSource::Hook::localIn
                                                      : NfqueueFlowSource::Hook::localOut;
    PacketOrigin origin;
    origin.queue = index;
    if (attributes[NFQA_UID] != nullptr && mnl_attr_get_payload_len(attributes[NFQA_UID]) >= 4) {
      origin.owner = ntohl(mnl_attr_get_u32(attributes[NFQA_UID]));
    }
    origin.loopback = attributes[NFQA_IFINDEX_OUTDEV] != nullptr &&
                      mnl_attr_get_payload_len(attributes[NFQA_IFINDEX_OUTDEV]) >= 4 &&
                      ntohl(mnl_attr_get_u32(attributes[NFQA_IFINDEX_OUTDEV])) == loopbackIndex;
    sendVerdicts(queues, index,
                 source.handlePacket(ntohl(header.packet_id), hook, mark, bytes, origin));
  }
}

// With CPU fan-out the kernel queues a packet sent on CPU c to queue
// c % count: the queue's readers run there, where the process may.
void runOnTheQueuesCpus(std::size_t index, std::size_t count) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
    return;
  }
  cpu_set_t mine;
  CPU_ZERO(&mine);
  for (std::size_t cpu = index; cpu < CPU_SETSIZE; cpu += count) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &mine);
    }
  }
  if (CPU_COUNT(&mine) > 0) {
    ::pthread_setaffinity_np(::pthread_self(), sizeof mine, &mine);
  }
}

} // namespace

void NfqueueFlowSource::readQueue(const std::vector<QueueSocket> &queues, std::size_t index,
                                  bool ticks) {
  // The system's queues are spread by CPU; a person's lane takes its
  // packets from any.
  const std::size_t spread =
      std::min<std::size_t>(std::max<std::size_t>(env_.settings.queueCount, 1), queues.size());
  if (env_.readOnSendingCpu && spread > 1 && index < spread) {
    runOnTheQueuesCpus(index, spread);
  }
  const int fd = queues[index].fd;
  std::vector<char> buffer(0x10000 + 4096);
  std::uint64_t nextTick = env_.clocks ? env_.clocks->uptimeNs() + tickIntervalNs : 0;
  while (!stopping_.load()) {
    // A blocking read wakes one reader per message; the time-out lets every
    // reader see a stop.
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (got > 0) {
      decideMessages(*this, buffer.data(), static_cast<std::size_t>(got), queues, index);
    } else if (got < 0 && errno == ENOBUFS) {
      // The kernel dropped packets it could not hand over; their senders
      // retry, and those flows are decided then.
      noteOverrun(queues[index].number);
    }
    const std::uint64_t now = env_.clocks ? env_.clocks->uptimeNs() : 0;
    if (ticks && now >= nextTick) {
      sendVerdicts(queues, index, tick());
      nextTick = now + tickIntervalNs;
    }
  }
}

void NfqueueFlowSource::serve(const std::vector<QueueSocket> &queues) {
  if (queues.empty()) {
    return;
  }
  const timeval wake{0, 250'000};
  for (const QueueSocket &queue : queues) {
    ::setsockopt(queue.fd, SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof wake);
  }
  const std::size_t perQueue = std::max<std::size_t>(env_.readersPerQueue, 1);
  // Made now and kept to the end. While the machine refuses one, its queue's
  // packets wait in the kernel, undecided and not let through.
  std::vector<std::thread> readers;
  for (std::size_t index = 0; index < queues.size(); ++index) {
    for (std::size_t reader = index == 0 ? 1 : 0; reader < perQueue; ++reader) {
      auto thread = dispatch::threads::startRetrying(
          [this, &queues, index] { readQueue(queues, index, false); },
          "a packet reader of queue " + std::to_string(queues[index].number),
          [this] { return stopping_.load(); });
      if (thread) {
        readers.push_back(std::move(*thread));
      }
    }
  }
  // Held flows' deadlines are kept by the first queue's first reader.
  readQueue(queues, 0, true);
  for (auto &reader : readers) {
    reader.join();
  }
}

std::optional<std::string> NfqueueFlowSource::startFilter(FlowHandler &handler) {
  deliverTo(handler);
  // Every queue is made now, the persons' lanes too: an account placed
  // later only gets a rule.
  for (const std::uint16_t number : queueNumbers()) {
    OpenQueue &open = open_.emplace_back();
    open.handle = nfq_open();
    if (open.handle == nullptr) {
      return std::string("cannot open the netfilter queue handle");
    }
    // Kernels before 3.8 need these; later ones ignore them.
    nfq_unbind_pf(open.handle, AF_INET);
    nfq_bind_pf(open.handle, AF_INET);
    nfq_unbind_pf(open.handle, AF_INET6);
    nfq_bind_pf(open.handle, AF_INET6);
    // Packets are read straight from the socket (see serve); the library
    // only binds the queue.
    open.queue = nfq_create_queue(
        open.handle, number, [](nfq_q_handle *, nfgenmsg *, nfq_data *, void *) { return 0; },
        nullptr);
    if (open.queue == nullptr) {
      return "cannot bind netfilter queue " + std::to_string(number) + " (another filter running?)";
    }
    // The whole packet: the first bytes of a flow are read from it.
    if (nfq_set_mode(open.queue, NFQNL_COPY_PACKET, 0xFFFF) < 0) {
      return std::string("cannot set the queue's copy mode");
    }
    nfq_set_queue_maxlen(open.queue, kernelQueueLength);
    // The sending socket's owner, so each account's DNS questions and
    // streams take from its own share, and what a flow costs (its log lines)
    // is counted against that account; a kernel without it tells none.
    nfq_set_queue_flags(open.queue, NFQA_CFG_F_UID_GID, NFQA_CFG_F_UID_GID);
  }

  if (auto error = IptablesRules::apply(env_.settings, env_.runIptables)) {
    return error;
  }
  rulesApplied_ = true;
  if (env_.accountsAtStart) {
    placeAccounts(env_.accountsAtStart());
  }
  return std::nullopt;
}

std::optional<std::string> NfqueueFlowSource::run() {
  if (open_.empty() || open_.back().queue == nullptr) {
    return std::string("the filter was not started");
  }
  std::vector<QueueSocket> queues;
  const auto numbers = queueNumbers();
  for (std::size_t i = 0; i < open_.size() && i < numbers.size(); ++i) {
    queues.push_back({nfq_fd(open_[i].handle), numbers[i]});
  }
  serve(queues);
  // New flows stop coming before the held ones are let go.
  {
    std::lock_guard lock(lanesLock_);
    IptablesRules::remove(env_.settings, env_.runIptables);
    rulesApplied_ = false;
  }
  std::vector<PacketVerdict> released;
  {
    std::lock_guard lock(heldLock_);
    for (const auto &flow : held_.releaseAll()) {
      for (const std::uint32_t id : flow.packetIds) {
        released.push_back({id, true, std::nullopt, true});
      }
    }
  }
  sendVerdicts(queues, 0, released);
  return std::nullopt;
}

void NfqueueFlowSource::stopFilter() { stopping_.store(true); }

std::vector<std::uint16_t> NfqueueFlowSource::queueNumbers() const {
  std::vector<std::uint16_t> out;
  const auto &s = env_.settings;
  for (std::uint16_t i = 0; i < std::max<std::uint16_t>(s.queueCount, 1); ++i) {
    out.push_back(static_cast<std::uint16_t>(s.queueNumber + i));
  }
  for (std::uint16_t i = 0; i < s.accountQueueCount; ++i) {
    out.push_back(static_cast<std::uint16_t>(s.accountQueueNumber + i));
  }
  return out;
}

} // namespace qm::platform
