/*
 * Checks how the port range is read from kernel text, walked and bound. The first two tests work
 * on fixed text alone, through parse and nth. The last opens real UDP sockets, so it depends on
 * which ports are free on the machine and skips itself when the one it needs is in use.
 */
#include "base/net/EphemeralPorts.h"

#include "base/files/Descriptor.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <set>
#include <sys/socket.h>

namespace qm::net {
namespace {

TEST(EphemeralPorts, ReadsTheRangeAndTheReservedPortsAsTheKernelWritesThem) {
  struct Case {
    const char *name;
    const char *range;
    const char *reserved;
    std::uint16_t low;
    std::uint16_t high;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> spans;
  };
  // A bad range falls back whole: of "60000 1024" neither number is kept. A bad reserved span
  // drops only itself: of "x,1500-1400,1600" the 1600 survives.
  const Case cases[] = {
      {"the default", "32768\t60999\n", "\n", 32768, 60999, {}},
      {"narrowed, spans and single ports",
       "40000 40511\n",
       "40002,40010-40019\n",
       40000,
       40511,
       {{40002, 40002}, {40010, 40019}}},
      {"one port", "50000 50000", "", 50000, 50000, {}},
      {"unreadable: the default", "", "", 32768, 60999, {}},
      {"high before low: the default", "60000 1024", "", 32768, 60999, {}},
      {"past the last port: the default", "1024 70000", "", 32768, 60999, {}},
      {"a bad span is skipped", "1024 2048", "x,1500-1400,1600", 1024, 2048, {{1600, 1600}}},
  };
  for (const auto &c : cases) {
    const auto ports = EphemeralPorts::parse(c.range, c.reserved);
    EXPECT_EQ(ports.low, c.low) << c.name;
    EXPECT_EQ(ports.high, c.high) << c.name;
    EXPECT_EQ(ports.reserved, c.spans) << c.name;
  }
}

// From any start, each port of the range comes once, the reserved ones
// never.
TEST(EphemeralPorts, CountsEveryLendablePortOnceFromAnyStart) {
  const auto ports = EphemeralPorts::parse("40000 40009", "40003-40004");
  // The range holds 10 ports, so 7 wraps after 40009, while 10 and 4,000,000,000 both leave 0 and
  // start at 40000.
  for (const std::uint32_t start : {0u, 7u, 10u, 4'000'000'000u}) {
    // A multiset keeps repeats, so a port that came twice fails the comparison; a set would hide
    // it.
    std::multiset<std::uint16_t> seen;
    for (std::uint32_t n = 0; n < ports.size(); ++n) {
      if (const auto port = ports.nth(start, n)) {
        seen.insert(*port);
      }
    }
    EXPECT_EQ(seen, (std::multiset<std::uint16_t>{40000, 40001, 40002, 40005, 40006, 40007, 40008,
                                                  40009}))
        << start;
  }
}

// A port bound by name stays the socket's when it is disconnected, where
// one the kernel picked goes back; a port already taken is passed over.
TEST(EphemeralPorts, APortBoundByNameOutlivesTheDisconnect) {
  // Port 0 asks the kernel to pick one; the zeroed address is the any address.
  const auto bound = [](int fd, std::uint16_t port) {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(port);
    return ::bind(fd, reinterpret_cast<const sockaddr *>(&any), sizeof any) == 0;
  };
  // Stays open to the end of the test, so its port is still taken when bindChosenPort tries it.
  const files::Descriptor taken(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(bound(taken.get(), 0));
  const std::uint16_t takenPort = boundPort(taken.get());
  // A range of the taken port and the one after it, started at the taken one.
  EphemeralPorts ports;
  ports.low = takenPort;
  ports.high = static_cast<std::uint16_t>(takenPort + 1);
  const files::Descriptor kept(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // Start 0 is the low end, the taken port, so the answer has to come from the second try.
  const auto chosen = bindChosenPort(kept.get(), AF_INET, ports, 0);
  if (!chosen) {
    GTEST_SKIP() << "the port after " << takenPort << " is in use on this machine";
  }
  EXPECT_EQ(*chosen, takenPort + 1);

  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_port = htons(9);
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr unspecified{};
  unspecified.sa_family = AF_UNSPEC;
  const files::Descriptor picked(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(bound(picked.get(), 0));
  for (const int fd : {kept.get(), picked.get()}) {
    // Connecting a UDP socket sends nothing, so no one has to listen on the port. The AF_UNSPEC
    // connect after it dissolves the association, which is when a port the kernel picked is
    // released.
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr *>(&loopback), sizeof loopback), 0);
    ::connect(fd, &unspecified, sizeof unspecified);
  }
  EXPECT_EQ(boundPort(kept.get()), *chosen);
  EXPECT_EQ(boundPort(picked.get()), 0) << "the kernel's own choice is given back";
}

} // namespace
} // namespace qm::net
