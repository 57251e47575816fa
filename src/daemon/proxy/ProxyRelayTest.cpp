#include "daemon/proxy/ProxyRelay.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace qm {
namespace {

// The relay between two socket pairs: the test holds `client` and
// `upstream`, the relay the other ends. Descriptors are closed at the end.
struct RelayRig {
  RelayRig() {
    int pair[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
    client = pair[0];
    relayClient = pair[1];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
    upstream = pair[0];
    relayUpstream = pair[1];
  }
  ~RelayRig() {
    for (const int fd : {client, upstream, relayClient, relayUpstream}) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
  }

  std::future<void> start(std::string pending = {}) {
    return std::async(std::launch::async, [this, pending] {
      ProxyRelay::run(relayClient, relayUpstream,
                      std::vector<std::uint8_t>(pending.begin(), pending.end()),
                      [this] { return !stopped.load(); });
    });
  }

  int client = -1;
  int upstream = -1;
  int relayClient = -1;
  int relayUpstream = -1;
  std::atomic<bool> stopped{false};
};

std::string readToEnd(int fd) {
  std::string out;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) {
      return out;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

bool writeAll(int fd, const std::string &bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

constexpr auto kBound = std::chrono::seconds(10);

TEST(ProxyRelay, PendingBytesGoFirstAndAHalfCloseKeepsTheOtherWayOpen) {
  RelayRig rig;
  auto relay = rig.start("early ");
  ASSERT_TRUE(writeAll(rig.client, "late"));
  ::shutdown(rig.client, SHUT_WR);
  // The upstream sees everything, then the end of the client's stream ...
  EXPECT_EQ(readToEnd(rig.upstream), "early late");
  // ... and can still answer over the half-open tunnel.
  ASSERT_TRUE(writeAll(rig.upstream, "reply after the client's end"));
  ::shutdown(rig.upstream, SHUT_WR);
  EXPECT_EQ(readToEnd(rig.client), "reply after the client's end");
  EXPECT_EQ(relay.wait_for(kBound), std::future_status::ready);
}

TEST(ProxyRelay, BothDirectionsFlowAtOnceWithoutStalling) {
  RelayRig rig;
  auto relay = rig.start();
  const std::string up(4 << 20, 'u');
  const std::string down(4 << 20, 'd');
  auto clientWrites = std::async(std::launch::async, [&] {
    const bool ok = writeAll(rig.client, up);
    ::shutdown(rig.client, SHUT_WR);
    return ok;
  });
  auto upstreamWrites = std::async(std::launch::async, [&] {
    const bool ok = writeAll(rig.upstream, down);
    ::shutdown(rig.upstream, SHUT_WR);
    return ok;
  });
  auto clientReads = std::async(std::launch::async, [&] { return readToEnd(rig.client); });
  auto upstreamReads = std::async(std::launch::async, [&] { return readToEnd(rig.upstream); });
  ASSERT_EQ(upstreamReads.wait_for(kBound), std::future_status::ready);
  ASSERT_EQ(clientReads.wait_for(kBound), std::future_status::ready);
  EXPECT_TRUE(clientWrites.get());
  EXPECT_TRUE(upstreamWrites.get());
  EXPECT_EQ(upstreamReads.get().size(), up.size());
  EXPECT_EQ(clientReads.get(), down);
  EXPECT_EQ(relay.wait_for(kBound), std::future_status::ready);
}

TEST(ProxyRelay, EndsWhenAPeerResetsOrTheServerStops) {
  {
    RelayRig rig;
    auto relay = rig.start();
    ::close(rig.upstream);
    rig.upstream = -1;
    ASSERT_TRUE(writeAll(rig.client, "into a closed tunnel"));
    EXPECT_EQ(relay.wait_for(kBound), std::future_status::ready);
  }
  {
    RelayRig rig;
    rig.stopped = true;
    auto relay = rig.start();
    EXPECT_EQ(relay.wait_for(kBound), std::future_status::ready);
  }
}

} // namespace
} // namespace qm
