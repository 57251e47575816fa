#include "content-filter/dns-learning/DnsPacketLearner.h"

#include <algorithm>
#include <iterator>

namespace qm {

namespace {

constexpr int kTCP = 6;
constexpr int kUDP = 17;

FlowEnds keyOf(const net::PacketHeaders &headers) {
  return {headers.sourceAddress, headers.sourcePort.value_or(0), headers.destinationAddress,
          headers.destinationPort.value_or(0)};
}

// The flow a packet from the server belongs to, keyed from the client's end.
FlowEnds clientKeyOf(const net::PacketHeaders &headers) {
  return {headers.destinationAddress, headers.destinationPort.value_or(0), headers.sourceAddress,
          headers.sourcePort.value_or(0)};
}

DnsPacketLearner::Env withDefaults(DnsPacketLearner::Env env) {
  if (!env.nat64Prefixes) {
    env.nat64Prefixes = std::make_shared<net::Nat64Prefixes>();
  }
  if (!env.isConfiguredDnsServer) {
    env.isConfiguredDnsServer = [](std::string_view) { return false; };
  }
  return env;
}

} // namespace

DnsPacketLearner::DnsPacketLearner(Env env)
    : env_(withDefaults(std::move(env))), learnt_(LearntHostNames::Bounds{}, env_.ownerOf),
      questions_(PendingDnsQueries::Bounds{}, env_.ownerOf),
      tcpQuestions_(TcpDnsAnswers::Bounds{}, env_.ownerOf),
      tcpAnswers_(TcpDnsAnswers::Bounds{}, env_.ownerOf),
      learning_(
          [this](std::string_view line) {
            if (env_.logError) {
              env_.logError(line);
            }
          },
          [this] { return static_cast<double>(now()) / 1e9; },
          "answers not learnt for want of a table", "accounts without a table") {}

bool DnsPacketLearner::heldOrTold(bool held, const LearntHostNames::Asker &asker) {
  if (!held && asker.account) {
    // One line for every account refused so, not one each: ids past the
    // tables (a user namespace's thousands) would each write their own.
    learning_.refused(*asker.account,
                      "answers to uid " + std::to_string(*asker.account) +
                          " not learnt for want of a table: all " +
                          std::to_string(LearntHostNames::Bounds{}.accounts) +
                          " accounts' tables of learnt names are taken; its lookups are "
                          "refused until one frees");
  }
  return held;
}

std::vector<std::string> DnsPacketLearner::namesFor(const net::PacketHeaders &headers,
                                                    std::optional<std::uint32_t> owner) {
  const std::uint64_t at = now();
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
    names = learnt_.lookup(headers.destinationAddress, account, at);
    // Through a NAT64 gateway the flow reaches the IPv4 address it embeds,
    // and the names answered for that.
    for (const std::string &embedded :
         env_.nat64Prefixes->embeddedIPv4s(headers.destinationAddress)) {
      for (std::string &name : learnt_.lookup(embedded, account, at)) {
        if (std::find(names.begin(), names.end(), name) == names.end()) {
          names.push_back(std::move(name));
        }
      }
    }
  }
  return names;
}

bool DnsPacketLearner::noteQuestion(const net::PacketHeaders &headers,
                                    std::optional<std::uint32_t> owner) {
  const std::uint64_t at = now();
  const auto account = owner.value_or(PendingDnsQueries::unknownAccount);
  const FlowEnds flow = keyOf(headers);
  if (headers.protocol == kUDP) {
    questions_.sent(flow, PendingDnsQueries::Transport::udp, headers.payload, account, at);
    return true;
  }
  const auto read = tcpQuestions_.add(
      flow, {headers.tcpSequence, headers.tcpSyn, headers.tcpEnds, headers.payload, at, account});
  for (const auto &message : read.messages) {
    questions_.sent(flow, PendingDnsQueries::Transport::tcp, message, account, at);
  }
  return !read.refused;
}

std::optional<LearntHostNames::Asker>
DnsPacketLearner::askerOf(PendingDnsQueries::Account account) const {
  // No owner is told for a stream's bytes sent after its socket closed: no
  // account can be held to what such a question's answer teaches, and no
  // client waits for it.
  if (account == PendingDnsQueries::unknownAccount || env_.asksForOthers(account)) {
    return std::nullopt;
  }
  return env_.asksForTheMachine(account) ? LearntHostNames::Asker::machine()
                                         : LearntHostNames::Asker::of(account);
}

bool DnsPacketLearner::learnFrom(const net::PacketHeaders &headers) {
  if (headers.sourcePort != 53) {
    return true;
  }
  // The accounts refused lately are told within a minute, even once none
  // is refused any more.
  learning_.flush();
  const std::uint64_t at = now();
  const FlowEnds flow = clientKeyOf(headers);
  if (headers.protocol == kUDP) {
    const auto asker =
        questions_.answered(flow, PendingDnsQueries::Transport::udp, headers.payload, at);
    if (const auto who = asker ? askerOf(*asker) : std::nullopt) {
      return heldOrTold(learnt_.learn(headers.payload, *who, at, env_.keeps), *who);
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
      if (who && !heldOrTold(learnt_.hasRoomFor(*who, at), *who)) {
        return false;
      }
    }
    // Learnt before this segment's verdict, so before the client reads the
    // answer it completes.
    const auto read =
        tcpAnswers_.add(keyOf(headers), {headers.tcpSequence, headers.tcpSyn, headers.tcpEnds,
                                         headers.payload, at, account});
    bool held = true;
    for (const auto &message : read.messages) {
      const auto asker = questions_.answered(flow, PendingDnsQueries::Transport::tcp, message, at);
      if (const auto who = asker ? askerOf(*asker) : std::nullopt) {
        held = heldOrTold(learnt_.learn(message, *who, at, env_.keeps), *who) && held;
      }
    }
    return !read.refused && held;
  }
  return true;
}

} // namespace qm
