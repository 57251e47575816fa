/*
 * Checks the resolution code at three levels. The merge tests feed hand-made answers to the pure
 * functions, the fan-out tests pass in small resolvers to watch deduplication, logging and
 * timeouts, and the network tests run whole batches against two fake DNS servers, one in the
 * system's role and one in the public role. Counting the queries that reach each fake shows which
 * path a name took. The worker pool and its slots are shared by the whole process, so a test that
 * holds up a worker has to let it go again.
 */
#include "daemon/dns/DomainResolution.h"

#include "support/FakeDnsServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

namespace qm {
namespace {

using namespace DomainResolution;
using fakes::FakeDnsServer;

// Far above the 0.3 s budget of the batch it is applied to, so a slow machine does not fail the
// test.
constexpr auto kBound = std::chrono::seconds(5);

// Has no TTL and leaves the last field of Answer at its default, which the merge functions do not
// read.
Answer answerOf(std::vector<std::string> ips, bool complete) {
  return {std::move(ips), complete, true, std::nullopt};
}

// The lines and their mutex are held by shared pointers, so each copy of the sink writes to the
// same list and keeps it alive, even if a copy outlasts this object.
struct CapturedLog {
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  log::Sink sink() const {
    return [lines = lines, mutex = mutex](std::string_view line) {
      std::lock_guard lock(*mutex);
      lines->emplace_back(line);
    };
  }
  std::vector<std::string> snapshot() const {
    // Returns a copy taken under the lock, so a test can compare it while the sink is still in
    // use.
    std::lock_guard lock(*mutex);
    return *lines;
  }
};

class StaticConfig : public platform::DnsConfig {
public:
  // Reports a successful read that holds only global servers, which makes the selection treat them
  // as the system's default ones.
  explicit StaticConfig(std::vector<std::string> addresses, std::uint16_t port) {
    read_.kind = platform::SystemDNSRead::Kind::ok;
    read_.snapshot.globalServerAddresses = std::move(addresses);
    read_.snapshot.globalPort = port;
  }
  platform::SystemDNSRead readSystemDNS() const override { return read_; }

private:
  platform::SystemDNSRead read_;
};

TEST(DomainResolutionMerge, MergeNeverShrinksOnFailure) {
  // "d" is the domain whose answer varies, "old" is not listed any more, and "kept" is listed
  // without a fresh answer.
  const AddressMap prior{{"d", {"A", "B"}}, {"old", {"X"}}, {"kept", {"K"}}};
  struct Case {
    const char *label;
    Answers fresh;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases{
      {"complete replaces", {{"d", answerOf({"B", "C"}, true)}}, {"B", "C"}},
      {"incomplete unions", {{"d", answerOf({"B", "C"}, false)}}, {"B", "C", "A"}},
      {"empty complete keeps prior", {{"d", answerOf({}, true)}}, {"A", "B"}},
      {"absent keeps prior", {}, {"A", "B"}},
  };
  for (const auto &c : cases) {
    // "d" is listed twice to show that merging again changes nothing: the partial case gives {B,
    // C, A} the first time and the same the second. "new" has neither a fresh nor a prior address
    // and must get no entry.
    const AddressMap merged = mergeResolved(prior, c.fresh, {"d", "d", "kept", "new"});
    EXPECT_EQ(merged.at("d"), c.expected) << c.label;
    EXPECT_EQ(merged.at("kept"), std::vector<std::string>{"K"}) << c.label;
    EXPECT_FALSE(merged.count("old")) << c.label;
    EXPECT_FALSE(merged.count("new")) << c.label;
  }
}

TEST(DomainResolutionMerge, FlattenGroupsByFirstSortedDomain) {
  EXPECT_EQ(flatten({{"b", {"1.1.1.1", "2.2.2.2"}}, {"a", {"2.2.2.2"}}}),
            (std::vector<std::string>{"2.2.2.2", "1.1.1.1"}));
}

TEST(DomainResolutionMerge, SanitizeDropsUnblockableAddresses) {
  // One loopback and one multicast address are mixed with two usable ones. The other fields must
  // come through unchanged.
  const Answer raw{{"127.0.0.1", "10.0.0.5", "ff02::1", "2001:db8::1"}, true, true, 30u};
  const Answer clean = sanitized(raw);
  EXPECT_EQ(clean.ips, (std::vector<std::string>{"10.0.0.5", "2001:db8::1"}));
  EXPECT_TRUE(clean.complete);
  EXPECT_EQ(clean.ttl, 30u);
  // The values sit at the edges of the refused ranges: febf::1 is still link-local, while fec0::1
  // in the next list is just past it. A CIDR range, a name and an empty text are refused because
  // they do not parse as an address.
  for (const std::string address :
       {"0.1.2.3", "169.254.1.1", "224.0.0.1", "255.255.255.255", "::", "::1", "fe80::1", "febf::1",
        "::ffff:1.2.3.4", "10.0.0.0/8", "example.com", ""}) {
    EXPECT_FALSE(isBlockableAddress(address)) << address;
  }
  for (const std::string address : {"10.0.0.1", "192.168.1.1", "8.8.8.8", "fec0::1", "::1.2.3.4"}) {
    EXPECT_TRUE(isBlockableAddress(address)) << address;
  }
}

TEST(DomainResolutionMerge, FloorKeepsPriorAddressesUnlessEveryHostAnswered) {
  const std::set<std::string> hosts{"api.test", "beacon.test"};
  const std::vector<std::string> prior{"192.0.2.1", "192.0.2.2"};
  // One host failed: nothing known is dropped.
  EXPECT_EQ(floorIPsFrom({{"api.test", answerOf({"192.0.2.9"}, true)}}, hosts, prior),
            (std::vector<std::string>{"192.0.2.1", "192.0.2.2", "192.0.2.9"}));
  // With no answers at all the result equals the prior list only because that list is already
  // sorted and distinct.
  EXPECT_EQ(floorIPsFrom({}, hosts, prior), prior);
  // Every host answered in full: the fresh addresses replace the old ones.
  EXPECT_EQ(floorIPsFrom({{"api.test", answerOf({"192.0.2.9"}, true)},
                          {"beacon.test", answerOf({"192.0.2.8"}, true)}},
                         hosts, prior),
            (std::vector<std::string>{"192.0.2.8", "192.0.2.9"}));
  // No host means no failed host, so the prior addresses are not kept. The default environment is
  // harmless here, as no name is left to query.
  EXPECT_TRUE(resolveFloorIPs(std::set<std::string>{}, Environment{}, prior).empty());
}

TEST(DomainResolutionFanOut, EmptyListLogsNothingAndDuplicatesResolveOnce) {
  CapturedLog log;
  // An empty list returns before the resolver or the log is touched.
  EXPECT_TRUE(resolveDomains(
                  {}, [](const std::string &) { return Answer{}; }, 1.0, log.sink())
                  .empty());
  EXPECT_TRUE(log.snapshot().empty());

  // Atomic because the resolver runs on pool threads, possibly for both names at once.
  std::atomic<int> calls{0};
  const Answers answers = resolveDomains(
      {"a.test", "a.test", "b.test"},
      [&](const std::string &domain) {
        ++calls;
        return domain == "a.test" ? answerOf({"192.0.2.1"}, true) : answerOf({}, false);
      },
      5.0, log.sink());
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(answers.size(), 2u);
  // The lines follow the sorted order of the answer map, not the order in which the workers
  // finished, so the comparison is stable.
  EXPECT_EQ(log.snapshot(),
            (std::vector<std::string>{
                "DomainResolution: resolved a.test → [\"192.0.2.1\"]",
                "DomainResolution: resolved b.test → [] (INCOMPLETE — merging, not replacing)"}));
}

TEST(DomainResolutionFanOut, QuerylessAnswersNeverReachAWorker) {
  CapturedLog log;
  std::atomic<int> calls{0};
  const Answers answers = resolveDomains(
      {"cached.test", "new.test"},
      [&](const std::string &) {
        // Counts only what reaches the resolver, which should be "new.test" alone.
        ++calls;
        return answerOf({"192.0.2.2"}, true);
      },
      5.0, log.sink(),
      [](const std::string &domain) -> std::optional<Answer> {
        if (domain == "cached.test") {
          return answerOf({"192.0.2.1"}, true);
        }
        return std::nullopt;
      });
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(answers.at("cached.test").ips, std::vector<std::string>{"192.0.2.1"});
  EXPECT_EQ(answers.at("new.test").ips, std::vector<std::string>{"192.0.2.2"});
  EXPECT_EQ(log.snapshot().size(), 2u) << "each answer is logged, cached or not";
}

TEST(DomainResolutionFanOut, TimedOutBatchReturnsWhatFinishedAndLogs) {
  CapturedLog log;
  auto release = std::make_shared<std::promise<void>>();
  // Each task carries its own copy of the future, because the stuck worker goes on waiting after
  // the batch has returned.
  std::shared_future<void> released = release->get_future().share();
  const Resolver resolve = [released](const std::string &domain) {
    if (domain != "fast.test") {
      released.wait(); // held until the batch has given up on it
    }
    return answerOf({"192.0.2.1"}, true);
  };
  // "fast.test" sorts first and finishes at once; "stuck.test" takes a slot and is still
  // outstanding when the 0.2 s are over.
  const Answers answers = resolveDomains({"fast.test", "stuck.test"}, resolve, 0.2, log.sink());
  // Frees the held worker. Without it, that worker would keep its pool thread and its slot from
  // the tests that follow.
  release->set_value();
  EXPECT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers.count("fast.test"));
  const auto lines = log.snapshot();
  // The timeout is logged before the answers, so it is the first line and the result for
  // "fast.test" the second.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "DomainResolution: resolve batch timed out after 0.2s — unresolved domains "
                      "keep their cached IPs");
}

class DomainResolutionNetwork : public ::testing::Test {
protected:
  // The environment keeps a pointer to the configuration, which must therefore outlive it. No
  // cache is set, so each batch has to query again, and the null disk stands for a machine without
  // resolver files.
  Environment environmentFor(const platform::DnsConfig &config) {
    Environment environment;
    environment.dnsConfig = &config;
    environment.disk = nullptr;
    // Never the real public resolvers: a fake stands in for them.
    environment.publicFallback = {{publicFake.address(), publicFake.port(), std::nullopt}};
    environment.log = log.sink();
    return environment;
  }
  FakeDnsServer systemFake;
  FakeDnsServer publicFake;
  CapturedLog log;
};

TEST_F(DomainResolutionNetwork, ResolvesThroughTheSystemServers) {
  systemFake.addAddress("blocked.test", FakeDnsServer::kTypeA, "192.0.2.7");
  systemFake.addAddress("blocked.test", FakeDnsServer::kTypeA, "127.0.0.1"); // dropped
  // An explicit empty AAAA reply lets the answer count as complete. Without addresses or a set
  // reply, "missing.test" comes out incomplete.
  systemFake.setReply("blocked.test", FakeDnsServer::kTypeAAAA, FakeDnsServer::Reply::of({}));
  const StaticConfig config({systemFake.address()}, systemFake.port());
  const Answers answers = resolveDomains({"blocked.test", "missing.test"}, environmentFor(config));
  EXPECT_EQ(answers.at("blocked.test").ips, std::vector<std::string>{"192.0.2.7"});
  EXPECT_TRUE(answers.at("blocked.test").complete);
  EXPECT_TRUE(answers.at("missing.test").ips.empty()); // NXDOMAIN from the fake
  EXPECT_FALSE(answers.at("missing.test").complete);
  // Even the negative reply for "missing.test" is a response, so the public server must not be
  // asked.
  EXPECT_EQ(publicFake.totalQueries(), 0u);
}

TEST_F(DomainResolutionNetwork, SilentSystemServersLeaveTimeForThePublicOnes) {
  systemFake.setOverride(FakeDnsServer::Behaviour::silent);
  publicFake.addAddress("site.test", FakeDnsServer::kTypeA, "192.0.2.60");
  const StaticConfig config({systemFake.address()}, systemFake.port());
  Environment environment = environmentFor(config);
  // The name has 0.6 s, of which 0.3 s are reserved, so the silent system server can use up only
  // about half before the public one is asked.
  environment.budget = {2.0, 0.6, 0.3};
  const Answers answers = std::async(std::launch::async, [&] {
                            return resolveDomains({"site.test"}, environment);
                          }).get();
  // The address exists only on the public fake, so finding it proves the fallback; the query count
  // below shows that the system server was tried as well.
  EXPECT_EQ(answers.at("site.test").ips, std::vector<std::string>{"192.0.2.60"});
  EXPECT_GE(systemFake.queryCount("site.test", FakeDnsServer::kTypeA, FakeDnsServer::Protocol::udp),
            1u);
}

TEST_F(DomainResolutionNetwork, SinkholeFileDoesNotHideRealAddresses) {
  // Describes a resolver directory with a single file, which sends "blocked.test" and the names
  // under it to the loopback address.
  class OneFile : public ResolverDisk {
  public:
    std::optional<std::vector<std::string>> list(const std::string &) const override {
      return std::vector<std::string>{"blocked.test"};
    }
    std::optional<std::string> readText(const std::string &) const override {
      return "nameserver 127.0.0.1\n";
    }
    ResolverLstat lstat(const std::string &) const override { return {}; }
  } disk;
  systemFake.addAddress("www.blocked.test", FakeDnsServer::kTypeA, "192.0.2.70");
  const StaticConfig config({systemFake.address()}, systemFake.port());
  Environment environment = environmentFor(config);
  environment.disk = &disk;
  const Answers answers = resolveDomains({"www.blocked.test"}, environment);
  // The address is known only to the system fake, so the selection must have passed over the file
  // and used the global servers.
  EXPECT_EQ(answers.at("www.blocked.test").ips, std::vector<std::string>{"192.0.2.70"});
}

TEST_F(DomainResolutionNetwork, FloorAddressLiteralsAreTheirOwnAnswerAndNeverQueried) {
  systemFake.addAddress("api.test", FakeDnsServer::kTypeA, "192.0.2.9");
  systemFake.setReply("api.test", FakeDnsServer::kTypeAAAA, FakeDnsServer::Reply::of({}));
  const StaticConfig config({systemFake.address()}, systemFake.port());
  const std::vector<std::string> floor =
      resolveFloorIPs(std::set<std::string>{"127.0.0.1", "2001:db8:0::1", "api.test"},
                      environmentFor(config), {"192.0.2.200"});
  // Every host answered in full, so the prior address goes.
  EXPECT_EQ(floor, (std::vector<std::string>{"127.0.0.1", "192.0.2.9", "2001:db8::1"}));
  EXPECT_EQ(systemFake.totalQueries(), 2u); // api.test, A and AAAA
  EXPECT_EQ(publicFake.totalQueries(), 0u);
}

TEST_F(DomainResolutionNetwork, DeadResolverStopsTheBatchAtItsDeadline) {
  systemFake.setOverride(FakeDnsServer::Behaviour::silent);
  publicFake.setOverride(FakeDnsServer::Behaviour::silent);
  const StaticConfig config({systemFake.address()}, systemFake.port());
  Environment environment = environmentFor(config);
  // Forty names through 16 slots take three rounds; at 0.2 s each that is 0.6 s, twice the 0.3 s
  // of the batch, so the deadline has to cut the work short.
  environment.budget = {0.3, 0.2, 0.05};
  std::vector<std::string> domains;
  AddressMap prior;
  for (int i = 0; i < 40; ++i) {
    const std::string domain = "d" + std::to_string(i) + ".test";
    domains.push_back(domain);
    // Each domain gets an address of its own, so a lost or swapped entry would show in the final
    // comparison.
    prior[domain] = {"192.0.2." + std::to_string(i + 1)};
  }
  auto batch = std::async(std::launch::async, [&] { return resolveDomains(domains, environment); });
  ASSERT_EQ(batch.wait_for(kBound), std::future_status::ready);
  const Answers answers = batch.get();
  // Which names got a slot depends on timing, so the test does not count the answers, only checks
  // that each one present is unanswered.
  for (const auto &[domain, answer] : answers) {
    EXPECT_EQ(answer, Answer::unanswered()) << domain;
  }
  // Whether a name is missing or unanswered, the merge must give back the prior map exactly.
  EXPECT_EQ(mergeResolved(prior, answers, domains), prior);
}

} // namespace
} // namespace qm
