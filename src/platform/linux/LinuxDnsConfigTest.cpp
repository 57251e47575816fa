/*
 * Checks the resolver file reader, mostly by handing text straight to fromText, and twice through
 * a path to cover the reading itself.
 */
#include "platform/linux/LinuxDnsConfig.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <unistd.h>

namespace qm::platform {
namespace {

TEST(LinuxDnsConfig, ReadsNameserversAndPort) {
  const auto read = LinuxDnsConfig::fromText(
      "# generated\nnameserver 127.0.0.1\nnameserver ::1 ; v6\nnameserver 127.0.0.1\n"
      "search corp.test\noptions edns0\nport 5353\nport nonsense\n");
  EXPECT_EQ(read.kind, SystemDNSRead::Kind::ok);
  EXPECT_EQ(read.snapshot.globalServerAddresses, (std::vector<std::string>{"127.0.0.1", "::1"}));
  EXPECT_EQ(read.snapshot.globalPort, 5353);
  EXPECT_TRUE(read.snapshot.services.empty());
}

TEST(LinuxDnsConfig, EmptyAndUnreadableFiles) {
  // Text without a nameserver was still read, so it is noResolvers, while missing text is
  // degraded.
  EXPECT_EQ(LinuxDnsConfig::fromText("search corp.test\n").kind, SystemDNSRead::Kind::noResolvers);
  const auto unreadable = LinuxDnsConfig::fromText(std::nullopt);
  EXPECT_EQ(unreadable.kind, SystemDNSRead::Kind::degraded);
  EXPECT_EQ(unreadable.usableSnapshot(), SystemDNSSnapshot::empty());
  EXPECT_EQ(LinuxDnsConfig("/nonexistent/resolv.conf").readSystemDNS().kind,
            SystemDNSRead::Kind::degraded);
}

TEST(LinuxDnsConfig, ReadsTheFileAtItsPath) {
  char path[] = "/tmp/qm-resolv-XXXXXX";
  // mkstemp creates the file under a unique name; the descriptor is closed because the stream
  // reopens it by path.
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::ofstream(path) << "nameserver 127.0.0.53\n";
  EXPECT_EQ(LinuxDnsConfig(path).readSystemDNS().snapshot.globalServerAddresses,
            std::vector<std::string>{"127.0.0.53"});
  std::remove(path);
}

} // namespace
} // namespace qm::platform
