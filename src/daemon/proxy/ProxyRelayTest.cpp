/*
 * Runs the relay on a second thread between two local socket pairs and plays both the client and
 * the upstream from the outer ends. A test writes into one outer end, reads the other until the
 * end of the stream, and then waits on the relay's future to see that it returned by itself. The
 * rig owns all four descriptors and the stop flag, which the relay thread uses by reference, so
 * the rig has to outlive the future.
 */
#include "daemon/proxy/ProxyRelay.h"

#include "base/files/Descriptor.h"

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
    // The array is used for both pairs: the descriptors owned by the rig take over the first two
    // numbers before the second call overwrites them.
    int pair[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
    client.reset(pair[0]);
    relayClient.reset(pair[1]);
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
    upstream.reset(pair[0]);
    relayUpstream.reset(pair[1]);
  }

  std::future<void> start(std::string pending = {}) {
    // The future of std::async waits for its thread when destroyed. Tests declare it after the
    // rig, so it goes first and the descriptors stay open while the relay runs.
    return std::async(std::launch::async, [this, pending] {
      ProxyRelay::run(relayClient, relayUpstream,
                      std::vector<std::uint8_t>(pending.begin(), pending.end()),
                      [this] { return !stopped.load(); });
    });
  }

  files::Descriptor client;
  files::Descriptor upstream;
  files::Descriptor relayClient;
  files::Descriptor relayUpstream;
  // Atomic because the relay thread reads it through `keepGoing` while the test thread may set it.
  std::atomic<bool> stopped{false};
};

std::string readToEnd(int fd) {
  std::string out;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read error ends the text just as an end of stream does, so callers compare what was
    // collected.
    if (n <= 0) {
      return out;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

bool writeAll(int fd, const std::string &bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A stream socket may take only part of the bytes, so the rest is offered again from `done`.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Well above the relay's one-second tick, so an ending noticed only at the next tick still counts.
constexpr auto kBound = std::chrono::seconds(10);

TEST(ProxyRelay, PendingBytesGoFirstAndAHalfCloseKeepsTheOtherWayOpen) {
  RelayRig rig;
  auto relay = rig.start("early ");
  ASSERT_TRUE(writeAll(rig.client.get(), "late"));
  ::shutdown(rig.client.get(), SHUT_WR);
  // The upstream sees everything, then the end of the client's stream ...
  EXPECT_EQ(readToEnd(rig.upstream.get()), "early late");
  // ... and can still answer over the half-open tunnel.
  ASSERT_TRUE(writeAll(rig.upstream.get(), "reply after the client's end"));
  ::shutdown(rig.upstream.get(), SHUT_WR);
  EXPECT_EQ(readToEnd(rig.client.get()), "reply after the client's end");
  // The relay returns only once both ends of stream have been passed on.
  EXPECT_EQ(relay.wait_for(kBound), std::future_status::ready);
}

TEST(ProxyRelay, BothDirectionsFlowAtOnceWithoutStalling) {
  RelayRig rig;
  auto relay = rig.start();
  // 4 << 20 is 4194304 bytes, sixteen times what each pipe is asked to hold, so neither way fits
  // in the buffers and both must drain while they fill.
  const std::string up(4 << 20, 'u');
  const std::string down(4 << 20, 'd');
  // Each write and each read has its own thread: a writer blocks once the buffers are full, until
  // the far end reads.
  auto clientWrites = std::async(std::launch::async, [&] {
    const bool ok = writeAll(rig.client.get(), up);
    ::shutdown(rig.client.get(), SHUT_WR);
    return ok;
  });
  auto upstreamWrites = std::async(std::launch::async, [&] {
    const bool ok = writeAll(rig.upstream.get(), down);
    ::shutdown(rig.upstream.get(), SHUT_WR);
    return ok;
  });
  auto clientReads = std::async(std::launch::async, [&] { return readToEnd(rig.client.get()); });
  auto upstreamReads =
      std::async(std::launch::async, [&] { return readToEnd(rig.upstream.get()); });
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
    rig.upstream.reset();
    // The write succeeds because the relay's client end is still open; passing these bytes on to
    // the closed upstream is what fails and ends the relay.
    ASSERT_TRUE(writeAll(rig.client.get(), "into a closed tunnel"));
    EXPECT_EQ(relay.wait_for(kBound), std::future_status::ready);
  }
  {
    RelayRig rig;
    // Set before the start, so the first `keepGoing` call already returns false and the relay ends
    // without polling.
    rig.stopped = true;
    auto relay = rig.start();
    EXPECT_EQ(relay.wait_for(kBound), std::future_status::ready);
  }
}

} // namespace
} // namespace qm
