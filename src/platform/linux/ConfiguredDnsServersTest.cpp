/*
 * Checks how nameserver lines turn into comparable addresses, and how long a list stays in use
 * once read. The second test works on temporary files and a clock moved by hand, so no real time
 * has to pass.
 */
#include "platform/linux/ConfiguredDnsServers.h"

#include "platform/fakes/FakeClocks.h"
#include "support/TempDir.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace qm::platform {
namespace {

using Servers = std::vector<std::string>;

TEST(ConfiguredDnsServers, ReadsEachFilesNameserversAsPacketsWriteThem) {
  struct Case {
    const char *name;
    std::vector<std::string> texts;
    Servers servers;
  };
  const Case cases[] = {
      {"the stub, then its upstreams",
       {"nameserver 127.0.0.53\noptions edns0 trust-ad\n",
        "# upstream\nnameserver 198.51.100.53\nnameserver 2001:DB8:0:0::53\n"},
       {"127.0.0.53", "198.51.100.53", "2001:db8::53"}},
      {"each once, a mapped one as IPv4, a zone dropped",
       {"nameserver 198.51.100.53\nnameserver ::ffff:198.51.100.53\n",
        "nameserver fe80::1%eth0\nnameserver 198.51.100.53\n"},
       {"198.51.100.53", "fe80::1"}},
      {"no address, no server",
       {"nameserver resolver.example\nnameserver 1.2.3\nsearch example\n", ""},
       {}},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(ConfiguredDnsServers::fromTexts(c.texts), c.servers) << c.name;
  }
}

// A change to either file is seen within a second; a missing file has no
// servers, and comes back when written.
TEST(ConfiguredDnsServers, ReadsAFileAgainOnceItChanged) {
  testing::TempDir folder;
  const std::string stub = folder / "resolv.conf";
  const std::string upstream = folder / "upstream.conf";
  std::ofstream(stub) << "nameserver 127.0.0.53\n";
  auto clocks = std::make_shared<FakeClocks>();
  // The constructor already reads the files, here while the upstream one does not exist.
  ConfiguredDnsServers servers({stub, upstream}, clocks);
  EXPECT_TRUE(servers.contains("127.0.0.53"));
  EXPECT_FALSE(servers.contains("198.51.100.53"));

  std::ofstream(upstream) << "nameserver 198.51.100.53\n";
  // The clock has not moved since the constructor's reading, so the new file is not looked at yet.
  EXPECT_FALSE(servers.contains("198.51.100.53")) << "looked at no more than once a second";
  clocks->advance(1);
  EXPECT_TRUE(servers.contains("198.51.100.53"));
  EXPECT_TRUE(servers.contains("127.0.0.53"));

  std::filesystem::remove(upstream);
  std::ofstream(stub) << "nameserver 192.0.2.53\n";
  // One step of the clock covers both changes, as a refresh rebuilds the list from all the paths.
  clocks->advance(1);
  EXPECT_FALSE(servers.contains("198.51.100.53"));
  EXPECT_FALSE(servers.contains("127.0.0.53"));
  EXPECT_TRUE(servers.contains("192.0.2.53"));
}

} // namespace
} // namespace qm::platform
