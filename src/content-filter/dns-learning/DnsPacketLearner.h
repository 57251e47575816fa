#pragma once

#include "base/log/RefusedAccountsLog.h"
#include "base/net/Nat64Prefixes.h"
#include "base/net/PacketHeaders.h"
#include "content-filter/dns-learning/LearntHostNames.h"
#include "content-filter/dns-learning/PendingDnsQueries.h"
#include "content-filter/dns-learning/TcpDnsAnswers.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// What the DNS packets passing the filter teach: each question leaving is
// noted for its sender's account, each answer coming back teaches only as
// the answer to a question noted, over UDP or in a TCP stream, and a new
// flow is named by what its destination was answered for to its account.
class DnsPacketLearner {
public:
  struct Env {
    // The uptime clock, in nanoseconds.
    std::function<std::uint64_t()> uptimeNs;
    log::Sink logError;
    // The NAT64 prefixes whose addresses are known by the names of the IPv4
    // address they embed.
    std::shared_ptr<const net::Nat64Prefixes> nat64Prefixes;
    // Who asks for whom: always given, by the packet judge, which holds the
    // one set of defaults.
    // Whether a DNS question from this account's socket is the machine's
    // own, whose answers judge every account's flows; every other account's
    // judge its own alone.
    std::function<bool(std::uint32_t account)> asksForTheMachine;
    // Whether the account is a system service's, which may ask upstream for
    // whichever program asked it over DNS on loopback (the machine's
    // resolver, a forwarder): that program's own question and the service's
    // answer to it teach the program's account, so a service's questions
    // teach no account.
    std::function<bool(std::uint32_t account)> asksForOthers;
    // Whether the address is a DNS server the machine is set up to ask: a
    // flow to its port 53 is never judged by a learnt name, nor is a flow to
    // any port 53 of root or a system service.
    std::function<bool(std::string_view address)> isConfiguredDnsServer;
    // The account owning an account's id, for sharing out the tables.
    LearntHostNames::OwnerOf ownerOf;
    // Which learnt names are held against others.
    HostNameLearner::Keeps keeps;
  };

  explicit DnsPacketLearner(Env env);

  // A DNS question leaving, over UDP or in a TCP stream; whether the packet
  // may pass.
  bool noteQuestion(const net::PacketHeaders &headers, std::optional<std::uint32_t> owner);
  // A DNS answer arriving, over UDP or in a TCP stream; it teaches only as
  // the answer to a question noted. Whether the packet may pass.
  bool learnFrom(const net::PacketHeaders &headers);
  // The names a new flow's destination was answered for to `owner` (and to
  // the machine), the latest first; none for the machine's own DNS.
  std::vector<std::string> namesFor(const net::PacketHeaders &headers,
                                    std::optional<std::uint32_t> owner);

private:
  // Whose flows the answer to this account's question judges; none when no
  // owner was told for the question, or the machine's resolver service
  // asked it for a program, whose own question teaches its account.
  std::optional<LearntHostNames::Asker> askerOf(PendingDnsQueries::Account account) const;
  // `held`, after a line (counted, once a minute at most) when an
  // account's answer was not held for want of a table.
  bool heldOrTold(bool held, const LearntHostNames::Asker &asker);
  std::uint64_t now() const { return env_.uptimeNs ? env_.uptimeNs() : 0; }

  Env env_;
  LearntHostNames learnt_;
  PendingDnsQueries questions_;
  // Both ends of each DNS stream over TCP: the client's questions and the
  // server's answers.
  TcpDnsAnswers tcpQuestions_;
  TcpDnsAnswers tcpAnswers_;
  // Answers not learnt for want of a table, and the accounts they were for.
  log::RefusedAccountsLog learning_;
};

} // namespace qm
