#include "daemon/proxy/ProxyUpstream.h"

#include "base/dispatch/Semaphore.h"
#include "base/files/Descriptor.h"
#include "extension-support/DaemonEgressMark.h"
#include "platform/fakes/FakeFileWatch.h"
#include "platform/linux/InotifyFileWatch.h"
#include "support/LoopbackConnection.h"

#include <arpa/inet.h>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

namespace qm::ProxyUpstream {
namespace {

std::string addressText(const DialTarget &target) {
  char text[INET6_ADDRSTRLEN] = {};
  if (target.family == AF_INET) {
    const auto *in = reinterpret_cast<const sockaddr_in *>(&target.storage);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
  } else {
    const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&target.storage);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
  }
  return text;
}

// A router whose names come from a scripted hosts file, whose dials are
// recorded on a virtual clock and never touch the network.
struct RouterRig {
  RouterRig() {
    ResolverSelectionCache::Source source;
    source.build = [] { return ResolverSelection{}; };
    source.dirStamp = [] { return std::optional<std::string>("d"); };
    source.now = [this] { return now; };
    auto hosts = std::make_shared<HostsFileCache>(
        HostsFileCache::Source{[this] { return std::optional<std::string>(hostsText); },
                               [] { return std::optional<std::string>(); }});
    ProxyResolver::Env resolverEnv;
    resolverEnv.now = [this] { return now; };
    resolverEnv.publicFallback = {};
    resolverEnv.log = [this](std::string_view line) { logs.emplace_back(line); };
    resolver = std::make_shared<ProxyResolver>(std::make_shared<ResolverSelectionCache>(source),
                                               hosts, resolverEnv);
    Router::Env env;
    env.io.now = [this] { return now; };
    env.io.connectOne = [this](const DialTarget &target, double timeout) {
      attempts.emplace_back(addressText(target), timeout);
      now += std::min(timeout, failAfter);
      return connectsAt != 0 && attempts.size() >= connectsAt ? 42 : -1;
    };
    env.startWatcher = [this](std::function<void()> onChange) {
      ++watcherStarts;
      this->onChange = std::move(onChange);
      return std::unique_ptr<DNSConfigWatcher>();
    };
    env.log = [this](std::string_view line) { logs.emplace_back(line); };
    router = std::make_shared<Router>(resolver, env);
  }

  double now = 100;
  std::string hostsText;
  std::vector<std::pair<std::string, double>> attempts;
  double failAfter = 1e9;     // every attempt uses its whole time-out
  std::size_t connectsAt = 0; // the first attempt that connects; 0: none
  int watcherStarts = 0;
  std::function<void()> onChange;
  std::vector<std::string> logs;
  std::shared_ptr<ProxyResolver> resolver;
  std::shared_ptr<Router> router;
};

TEST(ProxyUpstream, OrderAlternatesFamiliesIPv6First) {
  EXPECT_EQ(order({"1.0.0.1", "1.0.0.2", "2606::1", "1.0.0.3", "2606::2"}),
            (std::vector<std::string>{"2606::1", "1.0.0.1", "2606::2", "1.0.0.2", "1.0.0.3"}));
  EXPECT_EQ(order({"1.0.0.1"}), std::vector<std::string>{"1.0.0.1"});
  EXPECT_EQ(order({}), std::vector<std::string>{});
}

TEST(ProxyUpstream, ValidatedTargetsRefuseTheWholeList) {
  std::vector<std::string> logs;
  const log::Sink sink = [&](std::string_view line) { logs.emplace_back(line); };
  EXPECT_FALSE(validatedTargets({}, 443, isPublicSockaddr, sink));
  EXPECT_FALSE(validatedTargets({"1.2.3.4", "bogus"}, 443, isPublicSockaddr, sink));
  EXPECT_TRUE(logs.empty());
  EXPECT_FALSE(validatedTargets({"2001:db8::1", "1.2.3.4"}, 443, isPublicSockaddr, sink));
  EXPECT_EQ(logs, std::vector<std::string>{"MeteredProxy: refusing upstream: 2001:db8::1 is a "
                                           "non-public address (fail closed)"});
  const auto targets = validatedTargets({"1.2.3.4", "2606::1"}, 8443, isPublicSockaddr, sink);
  ASSERT_TRUE(targets);
  ASSERT_EQ(targets->size(), 2u);
  EXPECT_EQ(addressText((*targets)[0]), "2606::1");
  EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in *>(&(*targets)[1].storage)->sin_port), 8443);
}

TEST(ProxyUpstream, DialsWithinPerAddressAndTotalTimeOuts) {
  const struct {
    double failAfter;
    std::size_t connectsAt;
    std::vector<double> timeouts;
    bool connected;
  } cases[] = {
      // Silent addresses: 5 s each, the dial gives up at 10 s.
      {1e9, 0, {5, 5}, false},
      // Quick refusals leave time for every address.
      {3, 0, {5, 5, 4}, false},
      {1e9, 2, {5, 5}, true},
  };
  for (const auto &c : cases) {
    RouterRig rig;
    rig.failAfter = c.failAfter;
    rig.connectsAt = c.connectsAt;
    rig.hostsText = "93.184.216.34 slow.example\n93.184.216.35 slow.example\n"
                    "93.184.216.36 slow.example\n";
    EXPECT_EQ(rig.router->connect("slow.example", 443) >= 0, c.connected);
    std::vector<double> timeouts;
    for (const auto &attempt : rig.attempts) {
      timeouts.push_back(attempt.second);
    }
    EXPECT_EQ(timeouts, c.timeouts) << c.failAfter;
  }
}

TEST(ProxyUpstream, NumericHostsAreDialledDirectlyOrRefused) {
  RouterRig rig;
  rig.connectsAt = 1;
  EXPECT_EQ(rig.router->connect("93.184.216.34", 443), 42);
  EXPECT_EQ(rig.router->connect("2606:2800:220:1::1", 443), 42);
  EXPECT_EQ(rig.attempts.size(), 2u);
  for (const char *host : {"127.0.0.1", "::1", "10.0.0.1"}) {
    EXPECT_EQ(rig.router->connect(host, 443), -1);
    EXPECT_EQ(rig.logs.back(), std::string("MeteredProxy: refusing upstream — ") + host +
                                   " is a non-public address (fail closed)");
  }
  EXPECT_EQ(rig.attempts.size(), 2u);
  EXPECT_EQ(rig.watcherStarts, 0);
}

TEST(ProxyUpstream, NamesThatDoNotResolveOrResolvePrivatelyAreRefused) {
  RouterRig rig;
  rig.hostsText = "10.0.0.7 intranet.example\n";
  EXPECT_EQ(rig.router->connect("intranet.example", 443), -1);
  EXPECT_EQ(rig.logs.back(), "MeteredProxy: refusing upstream: 10.0.0.7 is a non-public address "
                             "(fail closed)");
  EXPECT_EQ(rig.router->connect("nowhere.example", 443), -1);
  EXPECT_EQ(rig.logs.back(), "MeteredProxy: nowhere.example did not resolve within the deadline; "
                             "no upstream (fail closed)");
  EXPECT_TRUE(rig.attempts.empty());
}

TEST(ProxyUpstream, FirstNameLookupStartsTheWatcherOnce) {
  RouterRig rig;
  rig.connectsAt = 1;
  rig.hostsText = "93.184.216.34 site.example\n";
  rig.router->connect("site.example", 443);
  rig.router->connect("site.example", 443);
  EXPECT_EQ(rig.watcherStarts, 1);
  ASSERT_TRUE(rig.onChange);
  rig.hostsText = "93.184.216.99 site.example\n";
  rig.onChange(); // a DNS change: the hosts file is read again
  rig.router->connect("site.example", 443);
  EXPECT_EQ(rig.attempts.back().first, "93.184.216.99");
}

TEST(ProxyUpstream, SystemDialsCarryTheDaemonEgressMark) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "setting a socket mark needs CAP_NET_ADMIN";
  }
  fakes::LoopbackConnection loopback;
  ASSERT_TRUE(loopback.ok());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(loopback.port);
  DialTarget target;
  std::memcpy(&target.storage, &address, sizeof address);
  target.length = sizeof address;
  target.family = AF_INET;
  const files::Descriptor fd(DialIO::system().connectOne(target, 2.0));
  ASSERT_TRUE(fd.valid());
  std::uint32_t mark = 0;
  socklen_t length = sizeof mark;
  ASSERT_EQ(::getsockopt(fd.get(), SOL_SOCKET, SO_MARK, &mark, &length), 0);
  EXPECT_EQ(mark, kDaemonEgressMark);
}

TEST(DNSConfigWatcher, WatchesTheConfigurationFoldersAndFollowsALink) {
  const auto root =
      std::filesystem::temp_directory_path() / ("qm-dnswatch-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "etc");
  std::filesystem::create_directories(root / "run");
  std::ofstream(root / "run" / "resolv.conf") << "nameserver 127.0.0.1\n";
  std::filesystem::create_symlink(root / "run" / "resolv.conf", root / "etc" / "resolv.conf");
  const auto dirs = DNSConfigWatcher::directoriesFor((root / "etc" / "resolv.conf").string(),
                                                     (root / "etc" / "resolver").string());
  EXPECT_EQ(dirs, (std::vector<std::string>{(root / "etc").string(), (root / "run").string(),
                                            (root / "etc" / "resolver").string()}));

  auto fake = std::make_shared<fakes::FakeFileWatch>();
  DNSConfigWatcher watcher(fake, dirs, [] {});
  EXPECT_TRUE(watcher.start());
  EXPECT_EQ(fake->watched, std::vector<std::vector<std::string>>{dirs});
  fake->failing = true;
  DNSConfigWatcher failing(fake, dirs, [] {});
  EXPECT_FALSE(failing.start());

  // The inotify watch sees the link replaced by a file, as resolvers do.
  dispatch::Semaphore changed;
  auto inotify = std::make_shared<platform::InotifyFileWatch>();
  DNSConfigWatcher live(inotify, dirs, [&] { changed.signal(); });
  ASSERT_TRUE(live.start());
  std::filesystem::remove(root / "etc" / "resolv.conf");
  EXPECT_TRUE(changed.waitFor(5));
  std::filesystem::remove_all(root);
}

} // namespace
} // namespace qm::ProxyUpstream
