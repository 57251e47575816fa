/*
 * Turns domain names into addresses under a time budget and folds the answers into what was known
 * before. A batch reads the system's DNS settings, builds a selection of servers, then hands each
 * distinct name to the queryless path or to a worker from a process-wide pool. Workers share a
 * locked batch with the caller, who copies the results out when all are in or the deadline passes.
 * The merge and floor functions then work on those plain answers without further queries, keeping
 * older addresses where an answer is missing, empty or partial.
 */
#include "daemon/dns/DomainResolution.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <string_view>
#include <unordered_set>

namespace qm::DomainResolution {
namespace {

using DNSResolver::Clock;
using DNSResolver::Deadline;

// A negative budget counts as zero, so a deadline built from -1 has already been reached when it
// is first waited on.
Clock::duration toDuration(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(std::max(0.0, seconds)));
}

// Seconds as a decimal with at least one fractional digit: 6.0, 0.25.
std::string secondsText(double seconds) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, seconds);
  std::string text(buffer, result.ptr);
  // to_chars writes 6.0 as "6", which gets ".0" added. "0.25" has its point, and the "e" and "n"
  // leave exponents, "inf" and "nan" as they are.
  if (text.find_first_of(".en") == std::string::npos) {
    text += ".0";
  }
  return text;
}

std::string addressListText(const std::vector<std::string> &addresses) {
  std::string text = "[";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) {
      text += ", ";
    }
    text += "\"" + addresses[i] + "\"";
  }
  return text + "]";
}

// One batch's results; workers of a timed-out batch may outlive the call
// and keep writing here.
struct Batch {
  // Guards both the count and the results. The caller and the workers take it for every access
  // once the first lookup has been handed out.
  std::mutex mutex;
  std::condition_variable finished;
  // Lookups handed out whose answer is not stored yet. Queryless answers are never counted, so a
  // batch made only of them does not wait at all.
  std::size_t outstanding = 0;
  Answers results;
};

// Stands in when the caller names no resolver directory.
class NoResolverFiles : public ResolverDisk {
public:
  std::optional<std::vector<std::string>> list(const std::string &) const override {
    return std::nullopt;
  }
  std::optional<std::string> readText(const std::string &) const override { return std::nullopt; }
  // Every path reads as absent, in keeping with the missing listing and text above.
  ResolverLstat lstat(const std::string &) const override { return ResolverLstat::failed(ENOENT); }
};

} // namespace

// Both live for the whole process and are never destroyed: workers of a
// timed-out batch may still use them while the process exits.
dispatch::ConcurrentQueue &resolvePool() {
  static const auto *pool = new std::shared_ptr<dispatch::ConcurrentQueue>(
      dispatch::ConcurrentQueue::create("com.corvanta.daemon.resolve", kMaxConcurrentNames));
  return **pool;
}

dispatch::Semaphore &resolveSlots() {
  // There are as many slots as the pool's width. A slot is held until its lookup ends, even if its
  // batch has given up, so stuck lookups leave fewer slots for the batches that follow.
  static auto *slots = new dispatch::Semaphore(static_cast<long>(kMaxConcurrentNames));
  return *slots;
}

Answers resolveDomains(const std::vector<std::string> &domains, const Resolver &resolve,
                       double timeoutSeconds, const log::Sink &log,
                       const QuerylessResolver &queryless) {
  if (domains.empty()) {
    return {};
  }
  // One deadline covers both the waits for a slot and the final wait for answers, so a long list
  // cannot stretch the batch by queuing.
  const Deadline deadline = Clock::now() + toDuration(timeoutSeconds);
  // Besides dropping duplicates, the set fixes the order: names start alphabetically, so when time
  // runs out it is the later ones that go unasked.
  const std::set<std::string> distinct(domains.begin(), domains.end());
  auto batch = std::make_shared<Batch>();
  for (const auto &domain : distinct) {
    // A worker per name costs more than the whole answer when no query is due.
    if (queryless) {
      if (auto answer = queryless(domain)) {
        // Workers started for earlier names may be writing to the same map already.
        std::lock_guard lock(batch->mutex);
        batch->results[domain] = std::move(*answer);
        continue;
      }
    }
    if (!resolveSlots().waitUntil(deadline)) {
      break; // the rest stay unresolved in this batch
    }
    {
      // Counted before the task is handed over. Otherwise a quick worker could lower the count
      // first, and an unsigned 0 would wrap to a huge number.
      std::lock_guard lock(batch->mutex);
      ++batch->outstanding;
    }
    // Everything is captured by value, because the task may still run after this function has
    // returned and its locals are gone.
    dispatch::Task lookup = [batch, resolve, domain] {
      // The query runs without the lock, so a slow name does not hold up the others.
      Answer answer = resolve(domain);
      {
        std::lock_guard lock(batch->mutex);
        // The answer and the lowered count change under one lock: a caller that sees 0 outstanding
        // also sees every answer.
        batch->results[domain] = std::move(answer);
        --batch->outstanding;
      }
      batch->finished.notify_all();
      resolveSlots().signal();
    };
    // Where the machine has no thread to spare, the name is asked here.
    if (!resolvePool().tryAsync(lookup)) {
      // The task lowers the count and gives its slot back itself, so running it inline needs no
      // other bookkeeping.
      lookup();
    }
  }

  Answers copy;
  {
    std::unique_lock lock(batch->mutex);
    // The predicate is checked before any sleep and again at the deadline, so false means that
    // started lookups are still outstanding.
    if (!batch->finished.wait_until(lock, deadline, [&] { return batch->outstanding == 0; })) {
      log("DomainResolution: resolve batch timed out after " + secondsText(timeoutSeconds) +
          "s — unresolved domains keep their cached IPs");
    }
    // Late workers may go on changing the batch, so the caller takes a copy under the lock and
    // logs from that copy without holding it.
    copy = batch->results;
  }
  for (const auto &[domain, answer] : copy) {
    log("DomainResolution: resolved " + log::escapeOutside(domain) + " → " +
        addressListText(answer.ips) +
        (answer.complete ? "" : " (INCOMPLETE — merging, not replacing)"));
  }
  return copy;
}

Resolver resolver(const ResolverSelection &selection, const DNSResolver::Exchange &exchange,
                  double deadlineSeconds, Deadline batchDeadline, double fallbackReserveSeconds,
                  std::vector<DNSServer> publicFallback,
                  std::shared_ptr<DNSAnswerCache> answerCache) {
  // The closure owns copies of the selection, the exchange and the cache pointer, since lookups of
  // a timed-out batch can outlive the objects passed in.
  return [selection, exchange, deadlineSeconds, batchDeadline, fallbackReserveSeconds,
          publicFallback = std::move(publicFallback),
          answerCache = std::move(answerCache)](const std::string &domain) -> Answer {
    DNSAnswerCache *const cache = answerCache.get();
    // The name's clock starts when its lookup runs, not when the closure is built. With the
    // default budget, a name started at 3.0 s could run to 7.0 s but is cut at the batch's 6.0 s.
    const Deadline nameDeadline =
        std::min(Clock::now() + toDuration(deadlineSeconds), batchDeadline);
    const auto choice = selection.choose(domain, ResolverSelection::Policy::skipUntrusted);
    switch (choice.kind) {
    case ResolverSelection::Choice::Kind::useServers:
      if (choice.source.kind == SelectableResolver::Source::Kind::global) {
        // The system servers must stop early enough to leave the reserve. By default a name has
        // 4.0 s, of which 1.5 s are kept for the public servers.
        const Answer system = DNSResolver::lookup(
            domain, choice.servers, DNSResolver::reserving(fallbackReserveSeconds, nameDeadline),
            false, exchange, cache);
        // What counts is whether a server responded, not whether it gave addresses: a negative
        // reply from the system servers is final and is not asked again in public.
        if (system.responded) {
          return sanitized(system);
        }
        return sanitized(
            DNSResolver::lookup(domain, publicFallback, nameDeadline, false, exchange, cache));
      }
      // Servers that come from any other source get the whole time of the name, and their silence
      // is not made up for by the public servers.
      return sanitized(
          DNSResolver::lookup(domain, choice.servers, nameDeadline, false, exchange, cache));
    case ResolverSelection::Choice::Kind::fallbackToPublic:
      return sanitized(
          DNSResolver::lookup(domain, publicFallback, nameDeadline, false, exchange, cache));
    case ResolverSelection::Choice::Kind::sinkhole:
    case ResolverSelection::Choice::Kind::unknownFile:
      break;
    }
    // Sinkholed names and those with an unknown file send no query.
    return Answer::notAsked();
  };
}

QuerylessResolver querylessResolver(const ResolverSelection &selection,
                                    std::shared_ptr<DNSAnswerCache> answerCache) {
  return [selection, answerCache = std::move(answerCache)](
             const std::string &domain) -> std::optional<Answer> {
    // Must make the same choice under the same policy as resolver(). If the two differed, a name
    // could be settled here that a worker would have queried.
    switch (selection.choose(domain, ResolverSelection::Policy::skipUntrusted).kind) {
    case ResolverSelection::Choice::Kind::useServers:
    case ResolverSelection::Choice::Kind::fallbackToPublic:
      break;
    case ResolverSelection::Choice::Kind::sinkhole:
    case ResolverSelection::Choice::Kind::unknownFile:
      return Answer::notAsked();
    }
    if (!answerCache) {
      return std::nullopt;
    }
    auto cached = DNSResolver::cachedAnswer(domain, *answerCache);
    // lookup() is given the cache before its result is filtered, so an answer read back from the
    // cache is filtered here as well.
    return cached ? std::optional(sanitized(*cached)) : std::nullopt;
  };
}

Answers resolveDomains(const std::vector<std::string> &domains, const Environment &environment) {
  const Budget &budget = environment.budget;
  // Taken before the configuration is read, while the fan-out starts its own clock afterwards. The
  // lookups' limit therefore never falls later than the caller's, and answers that keep to it can
  // still be collected.
  const Deadline batchDeadline = Clock::now() + toDuration(budget.batchSeconds);
  const platform::SystemDNSSnapshot snapshot =
      environment.dnsConfig ? environment.dnsConfig->readSystemDNS().usableSnapshot()
                            : platform::SystemDNSSnapshot::empty();
  const NoResolverFiles noFiles;
  const ResolverSelection selection = ResolverSelection::build(
      snapshot, environment.resolverDir,
      environment.disk != nullptr ? *environment.disk : static_cast<const ResolverDisk &>(noFiles));
  return resolveDomains(
      domains,
      resolver(selection, environment.exchange, budget.perNameSeconds, batchDeadline,
               budget.fallbackReserveSeconds, environment.publicFallback, environment.answerCache),
      budget.batchSeconds, environment.log, querylessResolver(selection, environment.answerCache));
}

std::vector<std::string> floorIPsFrom(const Answers &answers, const std::set<std::string> &hosts,
                                      const std::vector<std::string> &priorFloorIPs) {
  std::set<std::string> addresses;
  bool everyHostComplete = true;
  for (const auto &host : hosts) {
    const auto found = answers.find(host);
    // A complete answer without addresses counts as a failure too. With no hosts at all nothing
    // fails, so the result is empty and the prior addresses go.
    if (found == answers.end() || !found->second.complete || found->second.ips.empty()) {
      everyHostComplete = false;
    }
    if (found != answers.end()) {
      addresses.insert(found->second.ips.begin(), found->second.ips.end());
    }
  }
  if (!everyHostComplete) {
    // Prior addresses are not recorded by host, so one failed host brings all of them back,
    // including those of hosts that answered in full.
    addresses.insert(priorFloorIPs.begin(), priorFloorIPs.end());
  }
  return {addresses.begin(), addresses.end()};
}

// Parsing and printing again gives one spelling per address: "2001:db8:0::1" becomes
// "2001:db8::1". Short forms such as "127.1" are not accepted by inet_pton and count as names. The
// buffer has room for the longest text of either family.
std::optional<std::string> addressLiteral(const std::string &host) {
  char text[INET6_ADDRSTRLEN];
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return std::string(::inet_ntop(AF_INET, &v4, text, sizeof text));
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    return std::string(::inet_ntop(AF_INET6, &v6, text, sizeof text));
  }
  return std::nullopt;
}

std::set<std::string> unsettledNames(const Answers &answers,
                                     const std::vector<std::string> &asked) {
  std::set<std::string> unsettled;
  for (const auto &name : asked) {
    const auto found = answers.find(name);
    if (found == answers.end() || !found->second.settled) {
      unsettled.insert(name);
    }
  }
  return unsettled;
}

FloorAnswer resolveFloor(const std::set<std::string> &hosts, const Environment &environment,
                         const std::vector<std::string> &priorFloorIPs) {
  // An address literal (a dev backend on 127.0.0.1) is its own answer: a
  // query for it would only leak it to a resolver.
  Answers answers;
  std::vector<std::string> names;
  for (const auto &host : hosts) {
    if (auto address = addressLiteral(host)) {
      // Stored under the host as it was written, so that floorIPsFrom finds it, while the address
      // is canonical. It bypasses sanitized(), which would drop a loopback address.
      answers[host] = Answer{{*address}, true, true, std::nullopt, true};
    } else {
      names.push_back(host);
    }
  }
  if (!names.empty()) {
    // Literals and queried names never share a key, so merge leaves nothing behind. A floor made
    // only of literals does not even read the DNS configuration.
    answers.merge(resolveDomains(names, environment));
  }
  return {floorIPsFrom(answers, hosts, priorFloorIPs), unsettledNames(answers, names)};
}

std::vector<std::string> resolveFloorIPs(const std::set<std::string> &hosts,
                                         const Environment &environment,
                                         const std::vector<std::string> &priorFloorIPs) {
  return resolveFloor(hosts, environment, priorFloorIPs).ips;
}

std::vector<std::string> resolveFloorIPs(const ControlPlaneFloor::Inputs &inputs,
                                         const Environment &environment,
                                         const std::vector<std::string> &priorFloorIPs) {
  return resolveFloorIPs(inputs.hosts, environment, priorFloorIPs);
}

AddressMap mergeResolved(const AddressMap &prior, const Answers &fresh,
                         const std::vector<std::string> &domains) {
  AddressMap merged = prior;
  mergeResolvedInto(merged, fresh, domains);
  return merged;
}

namespace {

// The addresses a domain's fresh answer leaves it: the fresh ones, and those
// held before after them when the answer came only in part.
std::vector<std::string> mergedAddresses(const Answer &answer,
                                         const std::vector<std::string> *held) {
  std::vector<std::string> addresses = answer.ips;
  if (!answer.complete && held != nullptr) {
    for (const auto &address : *held) {
      // Fresh addresses keep their order and lead: held {A, B} with a partial {B, C} gives {B, C,
      // A}.
      if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
        addresses.push_back(address);
      }
    }
  }
  return addresses;
}

} // namespace

void mergeResolvedInto(AddressMap &byDomain, const Answers &fresh,
                       const std::vector<std::string> &domains) {
  // Entries of names no longer listed, or left without an address, go. The
  // listed names are looked up as views: one block, not a copy of each.
  std::vector<std::string_view> listed(domains.begin(), domains.end());
  std::sort(listed.begin(), listed.end());
  std::erase_if(byDomain, [&](const auto &entry) {
    return entry.second.empty() ||
           !std::binary_search(listed.begin(), listed.end(), std::string_view(entry.first));
  });
  // A repeated domain merges again into what its first time left, which
  // gives the same addresses.
  for (const auto &domain : domains) {
    const auto freshAnswer = fresh.find(domain);
    // An empty answer, even a complete one, leaves the entry alone: it never erases known
    // addresses.
    if (freshAnswer == fresh.end() || freshAnswer->second.ips.empty()) {
      continue;
    }
    const auto entry = byDomain.find(domain);
    if (entry == byDomain.end()) {
      byDomain.emplace(domain, mergedAddresses(freshAnswer->second, nullptr));
      continue;
    }
    auto addresses = mergedAddresses(freshAnswer->second, &entry->second);
    // Order counts in this comparison, so the same addresses in a new order do replace the entry.
    if (addresses != entry->second) {
      entry->second = std::move(addresses);
    }
  }
}

bool mergeFindsAnAddress(const AddressMap &prior, const Answers &fresh,
                         const std::vector<std::string> &domains) {
  return std::any_of(domains.begin(), domains.end(), [&](const std::string &domain) {
    const auto freshAnswer = fresh.find(domain);
    const auto priorEntry = prior.find(domain);
    // Agrees with the merge without building it: a fresh address always gets in, and a listed
    // domain's prior addresses are only ever replaced by fresh ones.
    return (freshAnswer != fresh.end() && !freshAnswer->second.ips.empty()) ||
           (priorEntry != prior.end() && !priorEntry->second.empty());
  });
}

std::vector<std::string> flatten(const AddressMap &byDomain) {
  std::size_t count = 0;
  for (const auto &[domain, addresses] : byDomain) {
    count += addresses.size();
  }
  std::unordered_set<std::string_view> seen;
  seen.reserve(count);
  for (const auto &[domain, addresses] : byDomain) {
    seen.insert(addresses.begin(), addresses.end());
  }
  // The state keeps this list until the next apply: sized once, without the
  // spare half of a last doubling or a shrinking copy beside it.
  std::vector<std::string> out;
  out.reserve(seen.size());
  // The emptied set now serves to mark which addresses have already been copied.
  seen.clear();
  for (const auto &[domain, addresses] : byDomain) {
    for (const auto &address : addresses) {
      if (seen.insert(address).second) {
        out.push_back(address);
      }
    }
  }
  return out;
}

bool isBlockableAddress(const std::string &address) {
  if (address.find('/') != std::string::npos) {
    return false;
  }
  in_addr v4{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    const auto *b = reinterpret_cast<const unsigned char *>(&v4);
    // The bytes are in network order, so b[0] is the first octet. Refused are 0.x, loopback,
    // 169.254.x link-local and everything from 224 up; private ranges such as 10.x pass.
    return !(b[0] == 0 || b[0] == 127 || (b[0] == 169 && b[1] == 254) || b[0] >= 224);
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
    const unsigned char *b = v6.s6_addr;
    static const unsigned char zero[16] = {};
    static const unsigned char mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    const bool unspecified = std::memcmp(b, zero, 16) == 0;
    const bool loopback = std::memcmp(b, zero, 15) == 0 && b[15] == 1;
    // The mask compares the first ten bits, the prefix fe80::/10: 0xBF & 0xC0 is 0x80, so febf::
    // matches, while fec0:: gives 0xC0 and does not.
    const bool linkLocal = b[0] == 0xFE && (b[1] & 0xC0) == 0x80;
    const bool multicast = b[0] == 0xFF;
    const bool mapped = std::memcmp(b, mappedPrefix, 12) == 0;
    return !(unspecified || loopback || linkLocal || multicast || mapped);
  }
  return false;
}

Answer sanitized(const Answer &answer) {
  // Completeness, TTL and the rest survive the filter. A complete answer that loses all its
  // addresses stays complete but empty, which the merges treat as nothing new.
  Answer out = answer;
  out.ips.clear();
  for (const auto &address : answer.ips) {
    if (isBlockableAddress(address)) {
      out.ips.push_back(address);
    }
  }
  return out;
}

} // namespace qm::DomainResolution
