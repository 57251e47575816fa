#pragma once

#include "base/dispatch/ConcurrentQueue.h"
#include "base/dns/DnsMessage.h"
#include "base/dns/DnsQuery.h"
#include "daemon/dns/DNSServer.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <utility>
#include <vector>

namespace qm {

class DNSAnswerCache;

// The daemon's own DNS client: one query per address family, sent to one
// server after another under a monotonic deadline, replies validated and
// CNAME chains followed. Stateless; nothing here writes a log line, every
// failure is a failed family or the unanswered answer.
namespace DNSResolver {

// Deadlines are points on the uptime clock.
using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
using Bytes = dns::Bytes;
using ByteView = dns::ByteView;

enum class WireProtocol { udp, tcp };

// The reply decoder is shared with the content filter.
using dns::kClassIN;
using dns::kHeaderLength;
using dns::kMaxCnameHops;
using dns::kMaxLabelLength;
using dns::kMaxNameLength;
using dns::kMaxPointerJumps;
using dns::kTypeA;
using dns::kTypeAAAA;
using dns::kTypeCNAME;
inline constexpr std::size_t kUdpReceiveBuffer = 65535;
inline constexpr double kMaxExchangeSeconds = 2.0;

// The result of one name lookup.
struct Answer {
  // A addresses, then AAAA addresses, each once, in reply order.
  std::vector<std::string> ips;
  // Both families answered with NOERROR (no records counts).
  bool complete = false;
  // At least one family got a valid reply (NXDOMAIN included).
  bool responded = false;
  // Smallest TTL over the families that returned addresses.
  std::optional<std::uint32_t> ttl;
  // Every family got a valid reply (NXDOMAIN included), or none is to be
  // asked: asking again soon would tell nothing new. A family that timed out
  // or failed, or a name never asked, leaves it false.
  bool settled = false;

  bool operator==(const Answer &) const = default;
  static Answer unanswered() { return {}; }
  // The answer of a name no server is to be asked for (a sinkhole).
  static Answer notAsked() {
    Answer answer;
    answer.settled = true;
    return answer;
  }
};

struct FamilyResult {
  enum class Kind { answered, failed };
  Kind kind = Kind::failed;
  std::vector<std::string> addresses;
  // The final reply carried RCODE 3.
  bool nxdomain = false;

  bool operator==(const FamilyResult &) const = default;
  static FamilyResult failed() { return {}; }
  static FamilyResult answered(std::vector<std::string> addresses, bool nxdomain) {
    return {Kind::answered, std::move(addresses), nxdomain};
  }
};

struct FamilyLookup {
  FamilyResult result;
  std::optional<std::uint32_t> ttl;
};

using dns::Message;
using dns::Question;
using dns::Record;
using dns::Validated;

// Sends one query and returns the reply bytes, or nothing. Callers may
// replace the network with their own; production passes realExchange.
using Exchange = std::function<std::optional<Bytes>(const Bytes &query, const DNSServer &server,
                                                    WireProtocol proto, double timeoutSeconds)>;

// Where the AAAA half of every lookup runs.
dispatch::ConcurrentQueue &familyQueue();

// A and AAAA for one name, trying the servers in order until one responds or
// the deadline passes. With fairShare, each server gets an even share of the
// time left. A family still live in `cache` is not asked again; what the
// servers answer is kept there. Blocks the calling thread.
Answer lookup(const std::string &name, const std::vector<DNSServer> &servers, Deadline deadline,
              bool fairShare, const Exchange &exchange, DNSAnswerCache *cache = nullptr);

// The answer of both families while both are live in `cache`; nothing when
// either must be asked for.
std::optional<Answer> cachedAnswer(const std::string &name, DNSAnswerCache &cache);

// One address family (kTypeA or kTypeAAAA) against one server: UDP, then TCP
// when the reply is truncated; CNAME chains without the target's records are
// followed by re-querying the same server.
FamilyLookup lookupFamilyWithTTL(const std::string &name, std::uint16_t type,
                                 const DNSServer &server, Deadline deadline,
                                 const Exchange &exchange);

// One query over one socket. A UDP query the machine has no port left for
// (a user can bind every ephemeral port) goes over a kept socket instead.
std::optional<Bytes> realExchange(const Bytes &query, const DNSServer &server, WireProtocol proto,
                                  double timeoutSeconds);

// UDP sockets of each address family bound, while ports are free, each to
// a port of its own that it keeps for the life of the process, so that no
// account can take from the daemon the ports its queries need. Call at
// start; a later call binds only those not made yet. How many are kept.
inline constexpr std::size_t kKeptSocketsPerFamily = 8;
std::size_t keepUdpSockets();
// The UDP exchange over a kept socket (waiting, within the time-out, for one
// to be free; one left without a port makes way for the next, until each
// was tried); nothing when none was kept for the server's family.
std::optional<Bytes> exchangeOverKeptSocket(const Bytes &query, const DNSServer &server,
                                            double timeoutSeconds);

// A deadline that leaves `reserveSeconds` before `deadline` for a later step,
// or half of what is left when that is too little.
Deadline reserving(double reserveSeconds, Deadline deadline);
Deadline reserving(double reserveSeconds, Deadline deadline, Deadline now);

using dns::canonicalName;

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = 0;
};
std::optional<SocketAddress> socketAddress(const DNSServer &server);

// Wire format.
using dns::appendUInt16;
using dns::buildQuery;
using dns::decodeName;
using dns::encodeName;
using dns::ipv4String;
using dns::ipv6String;
using dns::parseMessage;
using dns::validateMessage;

// Socket helpers bounded by a deadline.
bool waitFor(int fd, short events, Deadline deadline);
bool writeAll(int fd, ByteView bytes, Deadline deadline);
std::optional<Bytes> readExactly(int fd, std::size_t count, Deadline deadline);

} // namespace DNSResolver
} // namespace qm
