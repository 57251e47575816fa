#include "content-filter/PacketJudge.h"

#include "content-filter/queueing/AccountLanes.h"

#include <algorithm>
#include <iterator>
#include <string>

namespace qm {

namespace {

constexpr int kTCP = 6;
constexpr int kUDP = 17;

PacketJudge::Env withDefaults(PacketJudge::Env env) {
  if (!env.nat64Prefixes) {
    env.nat64Prefixes = std::make_shared<net::Nat64Prefixes>();
  }
  if (!env.asksForTheMachine) {
    env.asksForTheMachine = PacketJudge::machineAskers();
  }
  if (!env.asksForOthers) {
    env.asksForOthers = PacketJudge::serviceAccounts();
  }
  return env;
}

} // namespace

HeldFlows::Key PacketJudge::keyOf(const net::PacketHeaders &headers) {
  return {headers.sourceAddress, headers.sourcePort.value_or(0), headers.destinationAddress,
          headers.destinationPort.value_or(0)};
}

PacketJudge::PacketJudge(Env env)
    : env_(withDefaults(std::move(env))),
      dns_({[this] { return now(); }, env_.logError, env_.nat64Prefixes, env_.asksForTheMachine,
            env_.asksForOthers, env_.isConfiguredDnsServer, env_.ownerOf,
            [this](std::string_view name) { return handler_->keepsLearntName(name); }}) {}

std::function<bool(std::uint32_t)> PacketJudge::machineAskers() {
  // Only the machine's own programs run as root: no account can ask as it.
  return [](std::uint32_t account) { return account == 0; };
}

std::function<bool(std::uint32_t)>
PacketJudge::serviceAccounts(std::optional<std::uint32_t> resolver) {
  return [resolver](std::uint32_t account) {
    return (account != 0 && account < AccountLanes::firstPerson) || account == resolver;
  };
}

std::size_t PacketJudge::heldQueueFor(std::size_t index) const {
  return index < std::max<std::size_t>(env_.layout.systemQueues, 1) ? 0 : index;
}

std::uint32_t PacketJudge::withVerdict(std::uint32_t mark, std::uint32_t verdictMark) const {
  return (mark & ~env_.layout.markMask) | verdictMark;
}

FlowInfo PacketJudge::flowFor(std::uint32_t mark, const net::PacketHeaders &headers,
                              std::optional<std::uint32_t> owner) {
  FlowInfo flow;
  flow.identifier = nextIdentifier_++;
  flow.sourceAccount = owner;
  // A new flow's packet carries its socket's mark; the verdict bits are ours.
  flow.socketMark = mark & ~env_.layout.markMask;
  flow.socketProtocol = headers.protocol;
  flow.endpointHost = headers.destinationAddress;
  if (headers.destinationPort) {
    flow.endpointPort = std::to_string(*headers.destinationPort);
  }
  std::vector<std::string> names = dns_.namesFor(headers, owner);
  if (!names.empty()) {
    flow.remoteHostname = std::move(names.front());
    flow.otherHostnames.assign(std::make_move_iterator(names.begin() + 1),
                               std::make_move_iterator(names.end()));
    flow.namesFromDnsAnswers = true;
  }
  if (env_.socketOwner && headers.sourcePort &&
      (headers.protocol == kTCP || headers.protocol == kUDP)) {
    platform::SocketEndpoints endpoints{headers.protocol,           headers.isV6,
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

std::vector<platform::PacketVerdict> PacketJudge::newFlow(std::uint32_t packetId,
                                                          std::uint32_t mark,
                                                          const net::PacketHeaders &headers,
                                                          const platform::PacketOrigin &origin) {
  FlowInfo flow = flowFor(mark, headers, origin.owner);
  const NewFlowVerdict verdict = handler_->handleNewFlow(flow);
  switch (verdict.kind) {
  case NewFlowVerdict::Kind::allow:
    return {{packetId, true, withVerdict(mark, env_.layout.allowMark)}};
  case NewFlowVerdict::Kind::drop:
    return {{packetId, true, withVerdict(mark, env_.layout.dropMark)}};
  case NewFlowVerdict::Kind::filterData:
    break;
  }
  // Only a TCP flow seen from its SYN can be read from its first byte; any
  // other gives up at once, as a flow whose data ended.
  if (headers.protocol != kTCP || !headers.tcpSyn) {
    const DataVerdict data = handler_->handleOutboundDataComplete(flow);
    const bool allow = data.kind != DataVerdict::Kind::drop;
    return {
        {packetId, true, withVerdict(mark, allow ? env_.layout.allowMark : env_.layout.dropMark)}};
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
    return {
        {packetId, true, withVerdict(mark, allow ? env_.layout.allowMark : env_.layout.dropMark)}};
  }
  std::vector<platform::PacketVerdict> out;
  std::lock_guard lock(heldLock_);
  if (auto replaced = held_.open(keyOf(headers), std::move(flow), headers.tcpSequence,
                                 heldQueueFor(origin.queue))) {
    handler_->handleOutboundDataComplete(replaced->flow);
    out = release(*replaced, true, mark);
  }
  out.push_back({packetId, true, withVerdict(mark, env_.layout.peekMark)});
  refuseOverflow(out, mark);
  return out;
}

std::vector<platform::PacketVerdict>
PacketJudge::handlePacket(std::uint32_t packetId, platform::PacketHook hook, std::uint32_t mark,
                          std::span<const std::uint8_t> packet,
                          const platform::PacketOrigin &origin) {
  const auto headers = net::PacketHeaders::parse(packet);
  if (!headers || handler_ == nullptr) {
    return {{packetId, true, std::nullopt}};
  }
  if (hook == platform::PacketHook::localIn) {
    return {{packetId, dns_.learnFrom(*headers), std::nullopt}};
  }
  const std::uint32_t verdict = mark & env_.layout.markMask;
  const bool question =
      headers->destinationPort == 53 && (headers->protocol == kTCP || headers->protocol == kUDP);
  // A refused flow's packets never leave, so they ask nothing.
  if (question && verdict != env_.layout.dropMark && !dns_.noteQuestion(*headers, origin.owner)) {
    return {{packetId, false, std::nullopt}};
  }
  if (verdict == env_.layout.peekMark) {
    return peekedData(packetId, mark, *headers);
  }
  if (question && (verdict != 0 || origin.loopback)) {
    // Queued only for the question it carries: a decided flow's verdict
    // stands, and loopback's flows are not judged.
    return {{packetId, true, std::nullopt}};
  }
  return newFlow(packetId, mark, *headers, origin);
}

} // namespace qm
