/*
 * Checks the server choice, the local-address test and the list ownership check. The choice runs
 * on resolv.conf texts parsed in memory, so its results do not depend on the host. The other two
 * use the real interfaces and a temporary folder, and what the ownership test expects depends on
 * the account that runs it.
 */
#include "platform/linux/UpstreamDnsConfig.h"

#include "platform/linux/LinuxDnsConfig.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <filesystem>
#include <fstream>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm::platform {
namespace {

using Addresses = std::vector<std::string>;

// Takes the place of isMachineAddress in the choice tests, so that the interfaces of the host
// cannot change a result.
bool loopbackOnly(const std::string &address) {
  return address.starts_with("127.") || address == "::1";
}

// Each case parses its texts, runs choose and compares the kind, the server order and the port.
TEST(UpstreamDnsConfig, ALocalServerGivesWayToTheUpstreamsItLists) {
  struct Case {
    const char *name;
    const char *resolvConf;
    std::vector<const char *> upstreamLists;
    SystemDNSRead::Kind kind;
    Addresses servers;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {"no local server: kept as it is, its port too",
       "nameserver 192.0.2.1\nnameserver 2001:db8::1\nport 5353\n",
       {"nameserver 198.51.100.53\n"},
       SystemDNSRead::Kind::ok,
       {"192.0.2.1", "2001:db8::1"},
       5353},
      {"systemd-resolved's stub: its upstreams, on port 53",
       "nameserver 127.0.0.53\noptions edns0 trust-ad\nport 5353\n",
       {"nameserver 198.51.100.53\nnameserver 2001:db8::53\n"},
       SystemDNSRead::Kind::ok,
       {"198.51.100.53", "2001:db8::53"},
       std::nullopt},
      {"a stub between remote servers: the upstreams in its place, each once",
       "nameserver 192.0.2.1\nnameserver 127.0.1.1\nnameserver 192.0.2.2\n",
       {"nameserver 192.0.2.2\nnameserver 198.51.100.53\n", "nameserver 198.51.100.53\n"},
       SystemDNSRead::Kind::ok,
       {"192.0.2.1", "192.0.2.2", "198.51.100.53"},
       std::nullopt},
      {"an upstream list naming the stub itself or another local server",
       "nameserver 127.0.0.53\n",
       {"nameserver 127.0.0.53\nnameserver ::1\nnameserver 198.51.100.53\n"},
       SystemDNSRead::Kind::ok,
       {"198.51.100.53"},
       std::nullopt},
      {"a stub with no upstream listed: no resolver (the public ones are asked)",
       "nameserver 127.0.0.53\n",
       {},
       SystemDNSRead::Kind::noResolvers,
       {},
       std::nullopt},
      {"a stub whose list names only local servers",
       "nameserver 127.0.0.1\nnameserver ::1\n",
       {"nameserver 127.0.0.53\n", "# none\n"},
       SystemDNSRead::Kind::noResolvers,
       {},
       std::nullopt},
  };
  for (const Case &c : cases) {
    std::vector<SystemDNSRead> lists;
    for (const char *text : c.upstreamLists) {
      lists.push_back(LinuxDnsConfig::fromText(std::string(text)));
    }
    const auto read =
        UpstreamDnsConfig::choose(LinuxDnsConfig::fromText(std::string(c.resolvConf)), lists,
                                  loopbackOnly);
    EXPECT_EQ(read.kind, c.kind) << c.name;
    EXPECT_EQ(read.snapshot.globalServerAddresses, c.servers) << c.name;
    // The first two cases both configure port 5353; it survives only in the first, where the
    // configured read is returned whole.
    EXPECT_EQ(read.snapshot.globalPort, c.port) << c.name;
  }
  // An unreadable /etc/resolv.conf stays a degraded read.
  EXPECT_EQ(UpstreamDnsConfig::choose(LinuxDnsConfig::fromText(std::nullopt),
                                      {LinuxDnsConfig::fromText("nameserver 192.0.2.1\n")},
                                      loopbackOnly)
                .kind,
            SystemDNSRead::Kind::degraded);
}

// Covers plain and IPv4-mapped spellings of the fixed local addresses, then what getifaddrs
// reports on the host.
TEST(UpstreamDnsConfig, TheMachinesOwnAddressesAreLocal) {
  for (const char *address :
       {"127.0.0.53", "127.0.1.1", "::1", "0.0.0.0", "::", "::ffff:127.0.0.53", "::ffff:0.0.0.0"}) {
    EXPECT_TRUE(UpstreamDnsConfig::isMachineAddress(address)) << address;
  }
  // These addresses come from ranges reserved for documentation, so no interface is expected to
  // carry them. "nonsense" parses as neither family and so is not local.
  for (const char *address : {"198.51.100.53", "2001:db8::53", "::ffff:198.51.100.53", "nonsense"}) {
    EXPECT_FALSE(UpstreamDnsConfig::isMachineAddress(address)) << address;
  }
  // Each interface's own address.
  ifaddrs *interfaces = nullptr;
  ASSERT_EQ(::getifaddrs(&interfaces), 0);
  for (const ifaddrs *at = interfaces; at != nullptr; at = at->ifa_next) {
    if (at->ifa_addr == nullptr || at->ifa_addr->sa_family != AF_INET) {
      continue;
    }
    // INET_ADDRSTRLEN has room for the longest dotted address and its terminating zero.
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(at->ifa_addr)->sin_addr, text,
                sizeof text);
    EXPECT_TRUE(UpstreamDnsConfig::isMachineAddress(text)) << text;
  }
  ::freeifaddrs(interfaces);
}

// Only a list no person's account can write is read: not one another can
// write, nor a link, nor (for a person running this test) one a person owns.
TEST(UpstreamDnsConfig, AnUpstreamListIsReadOnlyWhereNoPersonCanWriteIt) {
  namespace fs = std::filesystem;
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char pattern[] = "/tmp/qm-upstream-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path folder = pattern;
  fs::permissions(folder, fs::perms(0755));
  const fs::path list = folder / "resolv.conf";
  std::ofstream(list) << "nameserver 198.51.100.53\n";
  // Set outright, so that the umask of the test run does not decide the group and other bits.
  fs::permissions(list, fs::perms(0644));
  // New files belong to the effective user, so the list passes the owner check when the test runs
  // as root or another id below 1000.
  const bool systemOwned = ::geteuid() < 1000;
  EXPECT_EQ(UpstreamDnsConfig::readTrustedList(list).has_value(), systemOwned);

  // Under a person's account the refusals from here on would follow from the owner alone. A run
  // under a system account shows that each changed mode is refused by itself.
  fs::permissions(list, fs::perms(0666));
  EXPECT_FALSE(UpstreamDnsConfig::readTrustedList(list));
  fs::permissions(list, fs::perms(0644));
  fs::permissions(folder, fs::perms(0777));
  EXPECT_FALSE(UpstreamDnsConfig::readTrustedList(list));
  // The folder goes back to an accepted mode first, so that the link is what gets refused below.
  // Its target is the list that a system account could read directly.
  fs::permissions(folder, fs::perms(0755));
  fs::create_symlink(list, folder / "link.conf");
  EXPECT_FALSE(UpstreamDnsConfig::readTrustedList(folder / "link.conf"));
  EXPECT_FALSE(UpstreamDnsConfig::readTrustedList(folder / "missing.conf"));

  // The configured file is missing while a list exists: choose returns the failed read before it
  // looks at any upstream.
  UpstreamDnsConfig config({.resolvConf = (folder / "missing-resolv.conf").string(),
                            .upstreamLists = {list.string()}});
  EXPECT_EQ(config.readSystemDNS().kind, SystemDNSRead::Kind::degraded);
  fs::remove_all(folder);
}

} // namespace
} // namespace qm::platform
