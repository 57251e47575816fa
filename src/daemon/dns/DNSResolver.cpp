/*
 * Resolves a name to its A and AAAA addresses by asking servers in turn through a replaceable
 * exchange function. For each server the A half runs on the calling thread and the AAAA half on a
 * shared queue, under the same deadline, and the two are then merged. Each half turns to TCP when
 * a reply is truncated and asks again when a CNAME chain lacks its target's records. A cache, when
 * given, is read before the servers and filled from their replies.
 */
#include "daemon/dns/DNSResolver.h"

#include "base/crypto/Random.h"
#include "base/dispatch/Semaphore.h"
#include "daemon/dns/DNSAnswerCache.h"

#include <algorithm>
#include <memory>
#include <set>
#include <unordered_set>

namespace qm::DNSResolver {
namespace {

constexpr std::size_t kFamilyQueueWidth = 32;

double secondsUntil(Deadline deadline, Deadline now) {
  return std::chrono::duration<double>(deadline - now).count();
}

Clock::duration toDuration(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

std::uint16_t randomId() {
  const std::string bytes = crypto::randomBytes(2);
  // The unsigned casts matter: a byte above 0x7f in a signed char would sign-extend over the high
  // byte.
  return static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[0]) << 8) |
                                    static_cast<unsigned char>(bytes[1]));
}

// A missing TTL means unknown, not 0, so it never lowers the other one.
std::optional<std::uint32_t> minTtl(std::optional<std::uint32_t> a,
                                    std::optional<std::uint32_t> b) {
  if (!a) {
    return b;
  }
  if (!b) {
    return a;
  }
  return std::min(*a, *b);
}

} // namespace

dispatch::ConcurrentQueue &familyQueue() {
  // Never destroyed: lookups abandoned by a timed-out batch may still be
  // using it while the process exits.
  static const auto *queue = new std::shared_ptr<dispatch::ConcurrentQueue>(
      dispatch::ConcurrentQueue::create("com.corvanta.daemon.dns-family", kFamilyQueueWidth));
  return **queue;
}

Deadline reserving(double reserveSeconds, Deadline deadline) {
  return reserving(reserveSeconds, deadline, Clock::now());
}

// With 1 s to reserve and 5 s left the result is 4 s from now; with 1.5 s left it is 0.75 s. A
// deadline already passed comes back unchanged.
Deadline reserving(double reserveSeconds, Deadline deadline, Deadline now) {
  if (now >= deadline) {
    return deadline;
  }
  const double left = secondsUntil(deadline, now);
  if (2 * reserveSeconds < left) {
    return now + toDuration(left - reserveSeconds);
  }
  return now + toDuration(left / 2);
}

FamilyLookup lookupFamilyWithTTL(const std::string &name, std::uint16_t type,
                                 const DNSServer &server, Deadline deadline,
                                 const Exchange &exchange) {
  std::string current = canonicalName(name);
  std::set<std::string> seen{current};
  int totalHops = 0;
  std::optional<std::uint32_t> ttl;
  for (;;) {
    std::optional<Validated> answer;
    for (const WireProtocol proto : {WireProtocol::udp, WireProtocol::tcp}) {
      const Deadline now = Clock::now();
      // Checked before each exchange, so the timeout computed below is above zero.
      if (now >= deadline) {
        return {FamilyResult::failed(), std::nullopt};
      }
      const std::uint16_t id = randomId();
      const auto query = buildQuery(id, current, type);
      if (!query) {
        return {FamilyResult::failed(), std::nullopt};
      }
      // One exchange can't use up a long deadline: with 5 s left it gets 2.
      const double timeout = std::min(secondsUntil(deadline, now), kMaxExchangeSeconds);
      const auto reply = exchange(*query, server, proto, timeout);
      if (!reply) {
        // A silent or unreachable server is not asked again over TCP.
        return {FamilyResult::failed(), std::nullopt};
      }
      Validated verdict = validateMessage(*reply, id, current, type);
      if (verdict.kind == Validated::Kind::invalid) {
        return {FamilyResult::failed(), std::nullopt};
      }
      if (verdict.kind == Validated::Kind::answer) {
        answer = std::move(verdict);
        break;
      }
    }
    if (!answer) {
      return {FamilyResult::failed(), std::nullopt}; // truncated over TCP too
    }
    for (std::size_t i = 1; i < answer->chain.size(); ++i) {
      // `seen` spans all the replies, so a chain from x to y and, in the next reply, back to x
      // fails here.
      if (!seen.insert(answer->chain[i]).second) {
        return {FamilyResult::failed(), std::nullopt};
      }
    }
    // Hops add up over the queries, so a chain spread over several replies meets the same limit.
    totalHops += answer->hops;
    if (totalHops > kMaxCnameHops) {
      return {FamilyResult::failed(), std::nullopt};
    }
    ttl = minTtl(ttl, answer->ttl);
    // No addresses and no hops is a valid answer too: the name has no records of this type.
    if (!answer->addresses.empty() || answer->nxdomain || answer->hops == 0) {
      return {FamilyResult::answered(std::move(answer->addresses), answer->nxdomain), ttl};
    }
    // A CNAME chain without the target's records: ask for the target.
    current = answer->finalName;
  }
}

namespace {

// The answer of the two families; nothing when neither was answered.
std::optional<Answer> combined(const FamilyLookup &a, const FamilyLookup &aaaa) {
  // Taking A before AAAA fixes the order of `ips`; the set drops repeats without disturbing it.
  Answer answer;
  std::unordered_set<std::string> seen;
  int answeredNotNx = 0;
  int answered = 0;
  for (const FamilyLookup *family : {&a, &aaaa}) {
    if (family->result.kind != FamilyResult::Kind::answered) {
      continue;
    }
    ++answered;
    if (!family->result.nxdomain) {
      ++answeredNotNx;
    }
    for (const std::string &address : family->result.addresses) {
      if (seen.insert(address).second) {
        answer.ips.push_back(address);
      }
    }
    if (!family->result.addresses.empty() && family->ttl) {
      answer.ttl = minTtl(answer.ttl, family->ttl);
    }
  }
  if (answered == 0) {
    return std::nullopt;
  }
  // Two NXDOMAIN replies make the answer settled but not complete.
  answer.complete = answeredNotNx == 2;
  answer.responded = true;
  answer.settled = answered == 2;
  return answer;
}

} // namespace

std::optional<Answer> cachedAnswer(const std::string &name, DNSAnswerCache &cache) {
  const auto a = cache.find(name, kTypeA);
  // Without a live A half the answer can't be whole, so the second find is skipped.
  const auto aaaa = a ? cache.find(name, kTypeAAAA) : std::nullopt;
  return aaaa ? combined(*a, *aaaa) : std::nullopt;
}

Answer lookup(const std::string &name, const std::vector<DNSServer> &servers, Deadline deadline,
              bool fairShare, const Exchange &exchange, DNSAnswerCache *cache) {
  std::optional<FamilyLookup> cachedA;
  std::optional<FamilyLookup> cachedAAAA;
  if (cache != nullptr) {
    cachedA = cache->find(name, kTypeA);
    cachedAAAA = cache->find(name, kTypeAAAA);
    if (cachedA && cachedAAAA) {
      // The cache returns answered families only, so `combined` has a value here.
      return *combined(*cachedA, *cachedAAAA);
    }
  }
  const std::size_t count = servers.size();
  for (std::size_t i = 0; i < count; ++i) {
    const Deadline now = Clock::now();
    if (now >= deadline) {
      break;
    }
    // An even share of what is left, worked out anew for each server: of 3 s and three servers the
    // first gets 1 s, and if it fails at once the second gets about 1.5 s.
    const Deadline serverDeadline =
        fairShare ? now + (deadline - now) / static_cast<long>(count - i) : deadline;
    const DNSServer &server = servers[i];

    struct Box {
      FamilyLookup result{FamilyResult::failed(), std::nullopt};
      dispatch::Semaphore done;
    };
    std::shared_ptr<Box> box;
    // Asked beside the A half where a worker is free; after it, here, where
    // the machine has no thread to spare.
    dispatch::Task askAAAA;
    bool askHere = false;
    if (!cachedAAAA) {
      box = std::make_shared<Box>();
      // The task holds its own copies and a share of the box. It writes the result before it
      // signals, and this thread reads it only after the wait.
      askAAAA = [box, name, server, serverDeadline, exchange] {
        box->result = lookupFamilyWithTTL(name, kTypeAAAA, server, serverDeadline, exchange);
        box->done.signal();
      };
      askHere = !familyQueue().tryAsync(askAAAA);
    }
    const FamilyLookup a =
        cachedA ? *cachedA : lookupFamilyWithTTL(name, kTypeA, server, serverDeadline, exchange);
    if (askHere) {
      // Must come before the wait: no worker took the task, so nothing else would signal.
      askAAAA();
    }
    if (box) {
      box->done.wait(); // bounded: the AAAA half stops at the same deadline
    }
    const FamilyLookup &aaaa = box ? box->result : *cachedAAAA;
    // Only families just asked are stored. Writing a cached one back would renew it: one without
    // addresses would get its full 300 s again.
    if (cache != nullptr) {
      if (!cachedA) {
        cache->store(name, kTypeA, a);
      }
      if (box) {
        cache->store(name, kTypeAAAA, aaaa);
      }
    }
    // One answered family ends the walk, even when the other failed.
    if (auto answer = combined(a, aaaa)) {
      return *answer;
    }
  }
  return Answer::unanswered();
}

} // namespace qm::DNSResolver
