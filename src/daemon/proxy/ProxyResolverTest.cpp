#include "daemon/proxy/ProxyResolver.h"

#include "support/FakeDnsServer.h"

#include <atomic>
#include <gtest/gtest.h>

#include <mutex>

namespace qm {
namespace {

using fakes::FakeDnsServer;
using Record = FakeDnsServer::Record;
using Reply = FakeDnsServer::Reply;

// A resolver over a fake DNS server on loopback as the default server, a
// scripted hosts file and a virtual clock. No public fallback: nothing can
// leave the machine.
struct ResolverRig {
  explicit ResolverRig(std::size_t maxCacheEntries = 1024) {
    selection.defaultServers = {DNSServer{dns.address(), dns.port(), std::nullopt}};
    ResolverSelectionCache::Source source;
    source.build = [this] {
      std::lock_guard guard(lock);
      ++builds;
      return selection;
    };
    source.dirStamp = [this] {
      std::lock_guard guard(lock);
      return dirStamp;
    };
    source.now = [this] { return now; };
    selections = std::make_shared<ResolverSelectionCache>(source);
    hosts = std::make_shared<HostsFileCache>(
        HostsFileCache::Source{[this] { return std::optional<std::string>(hostsText); },
                               [this] { return std::optional<std::string>(hostsStamp); }});
    ProxyResolver::Env env;
    env.exchange = [this](const DNSResolver::Bytes &query, const DNSServer &server,
                          DNSResolver::WireProtocol protocol, double timeout) {
      if (duringExchange) {
        duringExchange();
      }
      return DNSResolver::realExchange(query, server, protocol, timeout);
    };
    env.now = [this] { return now; };
    env.maxCacheEntries = maxCacheEntries;
    env.publicFallback = {};
    env.log = [this](std::string_view line) {
      std::lock_guard guard(lock);
      logs.emplace_back(line);
    };
    resolver = std::make_shared<ProxyResolver>(selections, hosts, env);
  }

  std::size_t queries(const std::string &name) const {
    return dns.queryCount(name, FakeDnsServer::kTypeA, FakeDnsServer::Protocol::udp);
  }

  FakeDnsServer dns;
  std::mutex lock;
  ResolverSelection selection;
  int builds = 0;
  std::optional<std::string> dirStamp = "directory:1:0.0";
  double now = 1000;
  std::string hostsText;
  std::string hostsStamp = "h1";
  std::function<void()> duringExchange;
  std::vector<std::string> logs;
  std::shared_ptr<ResolverSelectionCache> selections;
  std::shared_ptr<HostsFileCache> hosts;
  std::shared_ptr<ProxyResolver> resolver;
};

TEST(HostsFile, ParsesAddressesNamesAndComments) {
  const auto table = HostsFileCache::parse("127.0.0.1\tlocalhost Local.Host.\n"
                                           "# a comment line\n"
                                           "10.0.0.5 db.test db.test # trailing\n"
                                           "not-an-address skipped.test\n"
                                           "10.0.0.6\n"
                                           "::1 localhost\n"
                                           "10.0.0.5 DB.test\n");
  const HostsFileCache::Table expected = {
      {"localhost", {"127.0.0.1", "::1"}},
      {"local.host", {"127.0.0.1"}},
      {"db.test", {"10.0.0.5"}},
  };
  EXPECT_EQ(table, expected);
}

TEST(HostsFile, ParsesAgainOnlyWhenTheStampMoves) {
  ResolverRig rig;
  rig.hostsText = "10.1.2.3 db.test\n";
  EXPECT_EQ(rig.hosts->addresses("DB.test."), std::vector<std::string>{"10.1.2.3"});
  rig.hostsText = "10.1.2.4 db.test\n";
  EXPECT_EQ(rig.hosts->addresses("db.test"), std::vector<std::string>{"10.1.2.3"});
  rig.hostsStamp = "h2";
  EXPECT_EQ(rig.hosts->addresses("db.test"), std::vector<std::string>{"10.1.2.4"});
  EXPECT_EQ(rig.hosts->parses(), 2);
}

TEST(ProxyResolver, HostsFileAnswersFirstEvenWithAPrivateAddress) {
  ResolverRig rig;
  rig.hostsText = "10.1.2.3 intranet.test\n";
  EXPECT_EQ(rig.resolver->resolve("Intranet.Test."), ProxyResolution::resolved({"10.1.2.3"}));
  EXPECT_EQ(rig.dns.totalQueries(), 0u);
}

TEST(ProxyResolver, NameFormsShareOneCacheEntry) {
  ResolverRig rig;
  rig.dns.addAddress("example.com", FakeDnsServer::kTypeA, "93.184.216.34", 60);
  EXPECT_EQ(rig.resolver->resolve("example.com"), ProxyResolution::resolved({"93.184.216.34"}));
  EXPECT_EQ(rig.resolver->resolve("Example.COM."), ProxyResolution::resolved({"93.184.216.34"}));
  EXPECT_EQ(rig.queries("example.com"), 1u);
  EXPECT_EQ(rig.resolver->resolve(""), ProxyResolution::unresolved());
}

TEST(ProxyResolver, AnswerLifetimeIsTheTtlClamped) {
  const struct {
    std::uint32_t ttl;
    double lifetime;
  } cases[] = {{5, 15}, {60, 60}, {86400, 300}};
  for (const auto &c : cases) {
    ResolverRig rig;
    rig.dns.addAddress("site.example", FakeDnsServer::kTypeA, "93.184.216.34", c.ttl);
    const double start = rig.now;
    rig.resolver->resolve("site.example");
    rig.now = start + c.lifetime - 0.5;
    rig.resolver->resolve("site.example");
    EXPECT_EQ(rig.queries("site.example"), 1u) << c.ttl;
    rig.now = start + c.lifetime;
    rig.resolver->resolve("site.example");
    EXPECT_EQ(rig.queries("site.example"), 2u) << c.ttl;
  }
}

TEST(ProxyResolver, RefusesAnAnswerWithAnyNonPublicAddress) {
  ResolverRig rig;
  rig.dns.addAddress("mixed.example", FakeDnsServer::kTypeA, "93.184.216.34", 60);
  rig.dns.addAddress("mixed.example", FakeDnsServer::kTypeA, "10.0.0.1", 60);
  rig.dns.addAddress("mixed.example", FakeDnsServer::kTypeA, "192.168.0.1", 60);
  EXPECT_EQ(rig.resolver->resolve("mixed.example"), ProxyResolution::unresolved());
  EXPECT_EQ(rig.logs, std::vector<std::string>{
                          "MeteredProxy: mixed.example resolved to a non-public address 10.0.0.1; "
                          "refusing the destination (fail closed)"});
  EXPECT_EQ(rig.resolver->cachedNames(), 0u);
}

TEST(ProxyResolver, UnansweredAndUnusableResolvers) {
  ResolverRig rig;
  rig.dns.setFallback(Reply::silent());
  rig.dns.setReply("gone.example", FakeDnsServer::kTypeA, Reply::nxdomain());
  rig.dns.setReply("gone.example", FakeDnsServer::kTypeAAAA, Reply::nxdomain());
  rig.selection.files.push_back(SelectableResolver{"sunk.example",
                                                   {DNSServer{"127.0.0.1", 53, std::nullopt}},
                                                   SelectableResolver::Source::file("sunk.example"),
                                                   ResolverProvenance::foreign,
                                                   true});
  rig.selection.files.push_back(SelectableResolver{"odd.example",
                                                   {},
                                                   SelectableResolver::Source::file("odd.example"),
                                                   ResolverProvenance::unknown,
                                                   false});
  EXPECT_EQ(rig.resolver->resolve("gone.example"), ProxyResolution::unresolved());
  EXPECT_EQ(rig.resolver->resolve("www.sunk.example"),
            ProxyResolution::nxdomain("sinkhole body at sunk.example"));
  EXPECT_EQ(rig.resolver->resolve("odd.example"),
            ProxyResolution::nxdomain("unknown resolver file odd.example"));
}

TEST(ProxyResolver, SilentServerGivesUpAtTheDeadline) {
  ResolverRig rig;
  rig.dns.setFallback(Reply::silent());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(rig.resolver->resolve("quiet.example"), ProxyResolution::unresolved());
  const auto took = std::chrono::steady_clock::now() - started;
  // Bounded by the 3 s deadline, with the fallback reserve unused.
  EXPECT_LT(took, std::chrono::seconds(4));
}

TEST(ProxyResolver, DnsChangeDuringALookupRetriesOnceThenGivesUp) {
  for (const int changes : {1, 2}) {
    ResolverRig rig;
    rig.dns.addAddress("moving.example", FakeDnsServer::kTypeA, "93.184.216.34", 60);
    // A and AAAA are asked on threads of their own. The rig's lock is not
    // held around markDirty: the selection cache takes it under its own.
    std::atomic<int> seen = 0;
    rig.duringExchange = [&] {
      // One change per lookup attempt (each attempt queries A and AAAA).
      const int asked = ++seen;
      if (asked % 2 == 1 && asked <= 2 * changes) {
        rig.selections->markDirty();
      }
    };
    const auto result = rig.resolver->resolve("moving.example");
    const std::string overtaken = "MeteredProxy: moving.example resolution overtaken by a DNS "
                                  "change; re-resolving under the new selection";
    if (changes == 1) {
      EXPECT_EQ(result, ProxyResolution::resolved({"93.184.216.34"}));
      EXPECT_EQ(rig.logs, std::vector<std::string>{overtaken});
    } else {
      EXPECT_EQ(result, ProxyResolution::unresolved());
      EXPECT_EQ(rig.logs, (std::vector<std::string>{overtaken, overtaken}));
    }
  }
}

TEST(ProxyResolver, FullCacheEvictsTheEntryExpiringFirst) {
  ResolverRig rig(3);
  const std::pair<const char *, std::uint32_t> names[] = {
      {"a.example", 100}, {"b.example", 50}, {"c.example", 200}, {"d.example", 100}};
  for (const auto &[name, ttl] : names) {
    rig.dns.addAddress(name, FakeDnsServer::kTypeA, "93.184.216.34", ttl);
    rig.resolver->resolve(name);
  }
  EXPECT_EQ(rig.resolver->cachedNames(), 3u);
  for (const auto &[name, ttl] : names) {
    rig.resolver->resolve(name);
  }
  EXPECT_EQ(rig.queries("b.example"), 2u); // evicted
  EXPECT_EQ(rig.queries("a.example"), 1u);
}

TEST(ProxyResolver, InvalidateAndSelectionChangesDropCachedAnswers) {
  ResolverRig rig;
  rig.dns.addAddress("site.example", FakeDnsServer::kTypeA, "93.184.216.34", 300);
  rig.resolver->resolve("site.example");
  rig.resolver->invalidate();
  rig.resolver->resolve("site.example");
  EXPECT_EQ(rig.queries("site.example"), 2u);

  // A directory change with an identical selection keeps the answers.
  rig.dirStamp = "directory:1:5.0";
  rig.resolver->resolve("site.example");
  EXPECT_EQ(rig.queries("site.example"), 2u);
  // A different selection drops them.
  rig.dirStamp = "directory:1:6.0";
  rig.selection.supplemental.push_back(SelectableResolver{"corp.example",
                                                          {DNSServer{"127.0.0.1", 1, std::nullopt}},
                                                          SelectableResolver::Source::service("s1"),
                                                          ResolverProvenance::foreign,
                                                          false});
  rig.resolver->resolve("site.example");
  EXPECT_EQ(rig.queries("site.example"), 3u);
}

TEST(ResolverSelectionCache, RebuildsOnlyWhenStaleAndKeepsTheGenerationWhenUnchanged) {
  ResolverRig rig;
  EXPECT_EQ(rig.selections->current().second, 1);
  rig.now += 29;
  EXPECT_EQ(rig.selections->current().second, 1);
  EXPECT_EQ(rig.builds, 1);
  rig.now += 1;
  EXPECT_EQ(rig.selections->current().second, 1);
  EXPECT_EQ(rig.builds, 2);
  rig.selections->markDirty();
  EXPECT_TRUE(rig.selections->movedSince(1));
  EXPECT_EQ(rig.selections->current().second, 2);
  EXPECT_EQ(ResolverSelectionCache::stamp(ResolverLstat::failed(2)), std::nullopt);
  EXPECT_EQ(ResolverSelectionCache::stamp({std::nullopt, ResolverLstat::Kind::symlink, 7, 0, 3, 4}),
            "symlink:7:3.4");
}

} // namespace
} // namespace qm
