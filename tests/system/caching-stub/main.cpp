// A stand-in for a caching resolver service such as systemd-resolved: on
// 127.0.0.53:53 (UDP) it answers from its cache when it can and otherwise
// asks an upstream server (the one routed for the name's domain, else the
// default), as the account given, and keeps every address and CNAME record
// of the upstream's answer under its own name and type for its TTL, as
// such a service keeps a chain's records. So one account's lookup, answered
// by a server of that account's choosing, answers every later asker of the
// chain's names.
//
//   qm-caching-stub UID DEFAULT-UPSTREAM [DOMAIN=UPSTREAM]...

#include "base/dns/DnsMessage.h"
#include "base/files/Descriptor.h"
#include "support/FakeDnsServer.h"
#include "support/SocketAddress.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <grp.h>
#include <map>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using qm::fakes::FakeDnsServer;
using Clock = std::chrono::steady_clock;

// The records cached for one name and type, sharing a single deadline: the earliest expiry among
// them, so no record outlives its own TTL.
struct Kept {
  std::vector<FakeDnsServer::Record> records;
  Clock::time_point until;
};

// Keyed by lowercased owner name and record type. Expired entries stay until a newer answer
// replaces them; fromCache ignores them by comparing deadlines.
std::map<std::pair<std::string, std::uint16_t>, Kept> cache;

std::string lowered(std::string text) {
  for (char &c : text) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return text;
}

// The chain from `name` to its records of `type`, all live in the cache.
std::optional<std::vector<FakeDnsServer::Record>> fromCache(std::string name, std::uint16_t type) {
  std::vector<FakeDnsServer::Record> chain;
  const auto now = Clock::now();
  // The hop limit ends CNAME loops such as a to b to a. At most seven aliases can be followed
  // before the wanted records must turn up; otherwise the lookup counts as a miss.
  for (int hop = 0; hop < 8; ++hop) {
    const auto live = [&](std::uint16_t kind) -> const Kept * {
      const auto found = cache.find({name, kind});
      return found != cache.end() && found->second.until > now ? &found->second : nullptr;
    };
    // The cast drops fractions, so one is added: 2.4 s left is reported as 3, and a live entry
    // never shows a TTL of 0.
    const auto left = [&](const Kept &kept) {
      return static_cast<std::uint32_t>(
          std::chrono::duration_cast<std::chrono::seconds>(kept.until - now).count() + 1);
    };
    // The wanted type is tried before the alias, so a question for the CNAME itself gets that
    // record and isn't followed further.
    if (const Kept *kept = live(type)) {
      for (auto record : kept->records) {
        record.ttl = left(*kept);
        chain.push_back(record);
      }
      return chain;
    }
    const Kept *alias = live(FakeDnsServer::kTypeCNAME);
    // One missing or expired link discards the whole chain gathered so far, and the caller asks
    // upstream for the original name.
    if (alias == nullptr || alias->records.empty()) {
      return std::nullopt;
    }
    auto record = alias->records.front();
    record.ttl = left(*alias);
    chain.push_back(record);
    name = lowered(record.value);
  }
  return std::nullopt;
}

void keep(const qm::dns::Message &answer) {
  // Grouping the answer here first lets its records of one name and type add up, while the final
  // loop replaces the older cached set instead of appending to it.
  std::map<std::pair<std::string, std::uint16_t>, Kept> fresh;
  const auto now = Clock::now();
  for (const auto &record : answer.answers) {
    if (!record.value || (record.type != FakeDnsServer::kTypeA &&
                          record.type != FakeDnsServer::kTypeAAAA &&
                          record.type != FakeDnsServer::kTypeCNAME)) {
      continue;
    }
    auto &kept = fresh[{lowered(record.owner), record.type}];
    kept.records.push_back({record.owner, record.type, *record.value, record.ttl});
    const auto until = now + std::chrono::seconds(record.ttl);
    // The shortest TTL wins: 300 and 60 give 60 seconds. With a TTL of 0 the deadline is already
    // reached, so the entry is never served.
    kept.until = kept.records.size() == 1 ? until : std::min(kept.until, until);
  }
  for (auto &[key, kept] : fresh) {
    cache[key] = std::move(kept);
  }
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: qm-caching-stub UID DEFAULT-UPSTREAM [DOMAIN=UPSTREAM]...\n");
    return 64;
  }
  const auto account = static_cast<uid_t>(std::strtoul(argv[1], nullptr, 10));
  const std::string fallback = argv[2];
  std::vector<std::pair<std::string, std::string>> routes;
  for (int i = 3; i < argc; ++i) {
    const std::string route = argv[i];
    const auto equals = route.find('=');
    routes.emplace_back(lowered(route.substr(0, equals)), route.substr(equals + 1));
  }
  const auto at = qm::testing::SocketAddress::of("127.0.0.53", 53);
  qm::files::Descriptor listening(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // The order matters: port 53 is normally bound with privilege, and groups must change before the
  // user id, since an ordinary account can't change them. Upstream sockets are opened later, so
  // they belong to the account.
  if (::bind(listening.get(), at.get(), at.length) != 0 || ::setgroups(0, nullptr) != 0 ||
      ::setresgid(account, account, account) != 0 || ::setresuid(account, account, account) != 0) {
    std::perror("qm-caching-stub");
    return 70;
  }
  std::printf("ready\n");
  // Without the flush, a parent reading through a pipe could wait forever for this line, because
  // the loop below never ends.
  std::fflush(stdout);
  std::vector<std::uint8_t> question(4096);
  std::vector<std::uint8_t> answer(65536);
  for (;;) {
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    const ssize_t asked = ::recvfrom(listening.get(), question.data(), question.size(), 0,
                                     reinterpret_cast<sockaddr *>(&from), &fromLength);
    const auto parsed =
        asked >= 12 ? qm::dns::parseMessage({question.data(), static_cast<std::size_t>(asked)})
                    : std::nullopt;
    if (!parsed || parsed->questions.size() != 1) {
      continue;
    }
    const std::string name = lowered(parsed->questions[0].name);
    const std::uint16_t type = parsed->questions[0].type;
    std::vector<std::uint8_t> reply;
    if (const auto chain = fromCache(name, type)) {
      reply = FakeDnsServer::replyBytes(parsed->id, parsed->questions[0].name, type,
                                        FakeDnsServer::Reply::of(*chain));
    } else {
      std::string upstream = fallback;
      std::size_t longest = 0;
      for (const auto &[domain, server] : routes) {
        // The longest matching domain wins: a.corp.test prefers corp.test over test. The added dot
        // keeps notcorp.test from matching corp.test.
        if ((name == domain || name.ends_with("." + domain)) && domain.size() > longest) {
          upstream = server;
          longest = domain.size();
        }
      }
      const auto to = qm::testing::SocketAddress::of(upstream, 53);
      qm::files::Descriptor out(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      const timeval patience{3, 0};
      ::setsockopt(out.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
      // Upstream sees a different message id than the asker used: 0x1234 becomes 0x4891. The
      // original survives in parsed->id and is put back before replying.
      question[0] ^= 0x5A;
      question[1] ^= 0xA5;
      ssize_t got = -1;
      if (::connect(out.get(), to.get(), to.length) == 0 &&
          ::send(out.get(), question.data(), static_cast<std::size_t>(asked), 0) == asked) {
        got = ::recv(out.get(), answer.data(), answer.size(), 0);
      }
      // On a timeout or failed send the asker gets no reply and the cache stays unchanged.
      if (got < 12) {
        continue;
      }
      answer[0] = static_cast<std::uint8_t>(parsed->id >> 8);
      answer[1] = static_cast<std::uint8_t>(parsed->id & 0xFF);
      reply.assign(answer.begin(), answer.begin() + got);
      // Only caching depends on parsing; the reply is forwarded either way.
      if (const auto message = qm::dns::parseMessage(reply)) {
        keep(*message);
      }
    }
    ::sendto(listening.get(), reply.data(), reply.size(), 0,
             reinterpret_cast<const sockaddr *>(&from), fromLength);
  }
}
