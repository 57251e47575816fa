#pragma once

#include "base/dispatch/ConcurrentQueue.h"
#include "base/dispatch/Semaphore.h"
#include "base/log/LogLine.h"
#include "daemon/core/ControlPlaneFloor.h"
#include "daemon/dns/DNSAnswerCache.h"
#include "daemon/dns/DNSResolver.h"
#include "daemon/dns/ResolverDisk.h"
#include "daemon/dns/ResolverSelection.h"
#include "platform/DnsConfig.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qm {

// Turns domain lists into the addresses the content filter drops or exempts.
// Best effort under a fixed time budget: a domain that times out, fails or
// answers only in part keeps the addresses learned before, so a slow resolver
// never shrinks a block list.
namespace DomainResolution {

using Answer = DNSResolver::Answer;
using Answers = std::map<std::string, Answer>;
using AddressMap = std::map<std::string, std::vector<std::string>>;
using Resolver = std::function<Answer(const std::string &domain)>;
// The answer of a domain that needs no query (it is cached, or its resolver
// is a sinkhole); nothing when it must be asked for.
using QuerylessResolver = std::function<std::optional<Answer>(const std::string &domain)>;

inline constexpr std::size_t kMaxConcurrentNames = 16;

// The time budget of one batch, in seconds.
struct Budget {
  double batchSeconds = 6.0;
  double perNameSeconds = 4.0;
  double fallbackReserveSeconds = 1.5;
};

// Where the production batch reads the configuration and how it queries.
struct Environment {
  const platform::DnsConfig *dnsConfig = nullptr;
  const ResolverDisk *disk = nullptr;
  std::string resolverDir = "/etc/resolver";
  DNSResolver::Exchange exchange = DNSResolver::realExchange;
  std::vector<DNSServer> publicFallback = DNSServer::publicFallback();
  Budget budget;
  log::Sink log = log::stderrSink();
  // Answers kept for their TTL across batches; none when absent.
  std::shared_ptr<DNSAnswerCache> answerCache;
};

// Process-wide: the worker pool, and the slots that bound how many names are
// being resolved at once across every batch.
dispatch::ConcurrentQueue &resolvePool();
dispatch::Semaphore &resolveSlots();

// Reads the system configuration, builds the selection and resolves within
// the batch budget. Blocks its caller for up to about the batch time.
Answers resolveDomains(const std::vector<std::string> &domains, const Environment &environment);

// The fan-out: each distinct domain through `resolve`, at most
// kMaxConcurrentNames at a time, until `timeoutSeconds` have passed. Domains
// whose worker has not finished by then are absent. Domains `queryless`
// answers are answered on the calling thread and never reach a worker.
Answers resolveDomains(const std::vector<std::string> &domains, const Resolver &resolve,
                       double timeoutSeconds, const log::Sink &log = log::stderrSink(),
                       const QuerylessResolver &queryless = {});

// Answers one domain from the selection, within `deadlineSeconds` and never
// beyond the batch deadline; the system's default servers leave
// `fallbackReserveSeconds` for the public resolvers.
Resolver resolver(const ResolverSelection &selection, const DNSResolver::Exchange &exchange,
                  double deadlineSeconds, DNSResolver::Deadline batchDeadline,
                  double fallbackReserveSeconds,
                  std::vector<DNSServer> publicFallback = DNSServer::publicFallback(),
                  std::shared_ptr<DNSAnswerCache> answerCache = nullptr);

// What `resolver` answers without a query over the same selection and cache.
QuerylessResolver querylessResolver(const ResolverSelection &selection,
                                    std::shared_ptr<DNSAnswerCache> answerCache);

// The names of `asked` whose answer is missing or not settled: asking them
// again may still find addresses the first answer lacked.
std::set<std::string> unsettledNames(const Answers &answers, const std::vector<std::string> &asked);

// The floor hosts' addresses and the hosts whose answer is not settled.
struct FloorAnswer {
  std::vector<std::string> ips;
  std::set<std::string> unsettled;
};
FloorAnswer resolveFloor(const std::set<std::string> &hosts, const Environment &environment,
                         const std::vector<std::string> &priorFloorIPs);

// The floor hosts' addresses, distinct and sorted. When any host went
// unanswered or answered only in part, the prior addresses are kept beside
// the fresh ones: a DNS failure must never shrink the allow list.
std::vector<std::string> resolveFloorIPs(const std::set<std::string> &hosts,
                                         const Environment &environment,
                                         const std::vector<std::string> &priorFloorIPs = {});
std::vector<std::string> resolveFloorIPs(const ControlPlaneFloor::Inputs &inputs,
                                         const Environment &environment,
                                         const std::vector<std::string> &priorFloorIPs = {});
std::vector<std::string> floorIPsFrom(const Answers &answers, const std::set<std::string> &hosts,
                                      const std::vector<std::string> &priorFloorIPs);

// The addresses of each listed domain: its fresh answer's (with the prior
// ones too when the answer came only in part), else the prior ones. Domains
// no longer listed, or left without an address, have no entry.
AddressMap mergeResolved(const AddressMap &prior, const Answers &fresh,
                         const std::vector<std::string> &domains);
// mergeResolved done in place. A domain whose addresses did not change keeps
// its entry as it was, so an apply that changed a few names of a long list
// frees and allocates only theirs, not thousands of small blocks that would
// leave the heap in pieces after every change.
void mergeResolvedInto(AddressMap &byDomain, const Answers &fresh,
                       const std::vector<std::string> &domains);
// Whether mergeResolved would hold any address at all.
bool mergeFindsAnAddress(const AddressMap &prior, const Answers &fresh,
                         const std::vector<std::string> &domains);
std::vector<std::string> flatten(const AddressMap &byDomain);

// The canonical text of an IPv4 or IPv6 address literal; nullopt for a name.
std::optional<std::string> addressLiteral(const std::string &host);
bool isBlockableAddress(const std::string &address);
Answer sanitized(const Answer &answer);

} // namespace DomainResolution
} // namespace qm
