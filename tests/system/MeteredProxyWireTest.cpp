// The metered proxy on the wire: the proxy harness (the daemon's real server,
// router and resolver with a scripted authorizer) in the sandbox's stand-in
// internet, and the real daemon's own proxy, each driven by a client over
// loopback as a browser would.

#include "base/files/Descriptor.h"
#include "support/CommandRun.h"
#include "support/FakeBackend.h"
#include "support/ProxyHarness.h"
#include "support/SandboxedTest.h"

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

namespace qm {
namespace {

using namespace testing;

constexpr const char *innerVariable = "QM_METERED_PROXY_WIRE_TEST_INNER";
const std::string harnessOutput = "/run/proxy-harness.out";
constexpr const char *kOK = "HTTP/1.1 200 Connection Established\r\n\r\n";
constexpr const char *k502 =
    "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// True when the peer has shut `fd` (its end of file is waiting to be read).
bool peerHasClosed(int fd) {
  pollfd ready{fd, POLLIN | POLLRDHUP, 0};
  char byte = 0;
  return ::poll(&ready, 1, 0) == 1 && ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class MeteredProxyWireTest : public ::testing::Test {
protected:
  // Inside the sandbox: the stand-in internet, a resolver there, SYNs to two
  // of its addresses dropped, and the harness.
  void startInside() {
    const auto started = runCommand({QM_STAND_IN_SCRIPT,
                                     "--",
                                     QM_STAND_IN_SERVERS,
                                     "--dns",
                                     "198.51.100.53",
                                     "--name",
                                     "echo.example=198.51.100.40",
                                     "--name",
                                     "mixed.example=198.51.100.40",
                                     "--name",
                                     "mixed.example=10.0.0.1",
                                     "--name",
                                     "private.example=192.168.1.1",
                                     "--name",
                                     "slow.example=203.0.113.99",
                                     "--name",
                                     "slow.example=203.0.113.10",
                                     "--name",
                                     "dark.example=203.0.113.98",
                                     "--name",
                                     "dark.example=203.0.113.99",
                                     "--silent",
                                     "unanswered.example",
                                     "--echo",
                                     "198.51.100.40:443",
                                     "--tcp",
                                     "203.0.113.10:443"});
    ASSERT_EQ(started.exitStatus, 0) << started.output;
    std::ofstream("/etc/resolv.conf") << "nameserver 198.51.100.53\n";
    const auto dropped = runCommand({"iptables", "-w", "-A", "OUTPUT", "-p", "tcp", "--syn", "-d",
                                     "203.0.113.98,203.0.113.99", "-j", "DROP"});
    ASSERT_EQ(dropped.exitStatus, 0) << dropped.output;
    harness = std::make_unique<ProxyHarness>(
        QM_PROXY_HARNESS_PATH,
        std::vector<std::string>{"--resolve-deadline", "0.5", "--fallback-dns", "198.51.100.53"},
        harnessOutput);
    ASSERT_NE(harness->proxyPort, 0) << harness->output();
  }

  // A CONNECT on a new connection with the capability minted for the
  // challenge it drew: the reply head, and the connection.
  std::pair<std::string, files::Descriptor> connectWith(const std::string &target,
                                                        const std::string &leftover = "") const {
    const auto [fd, capability] = harness->challengedConnection(target);
    files::Descriptor connection(fd);
    std::string reply = sendForHead(fd, connectRequest(target, capability) + leftover);
    return {std::move(reply), std::move(connection)};
  }

  // The reply head; the connection is closed before it returns.
  std::string tunnelReply(const std::string &target) const { return connectWith(target).first; }

  std::unique_ptr<ProxyHarness> harness;
};

TEST_F(MeteredProxyWireTest, ChallengesRepliesRefusalsAndCaps) {
  bool inside = false;
  enterSandbox(inside, innerVariable, QM_SANDBOX_SCRIPT);
  if (!inside) {
    return;
  }
  startInside();

  // 407 with the realm's nonce; a retry on the same connection draws a new one.
  files::Descriptor challenged(connectLoopbackPort(harness->proxyPort));
  const std::string first = sendForHead(challenged.get(), connectRequest("echo.example:443"));
  EXPECT_TRUE(first.starts_with("HTTP/1.1 407 Proxy Authentication Required\r\n")) << first;
  const std::string second = sendForHead(
      challenged.get(), connectRequest("echo.example:443", std::string("A").append(31, 'b')));
  challenged.reset();
  ASSERT_NE(nonceOf(first), "");
  ASSERT_NE(nonceOf(second), "");
  EXPECT_NE(nonceOf(first), nonceOf(second));
  EXPECT_TRUE(harness->logged("mint_capability mint[" + nonceOf(first).substr(0, 8) +
                              "]: challenge dest=echo.example:443 conn="));
  EXPECT_TRUE(harness->logged("mint_capability mint[" + nonceOf(second).substr(0, 8) + "]"));
  EXPECT_TRUE(harness->logged(" reason=unknown"));

  // 405 for another method, 403 for what the proxy never tunnels.
  const std::string capability = harness->capabilityFor("echo.example:443");
  ASSERT_EQ(capability.size(), 32u) << capability;
  struct Refusal {
    std::string request;
    std::string status;
  };
  const Refusal refusals[] = {
      {connectRequest("echo.example:443", capability, "GET"), "HTTP/1.1 405 "},
      {connectRequest("echo.example:8443", capability), "HTTP/1.1 403 "},
      {connectRequest("198.51.100.40:443", capability), "HTTP/1.1 403 "},
      {connectRequest("[2001:db8::1]:443", capability), "HTTP/1.1 403 "},
  };
  for (const auto &refusal : refusals) {
    const files::Descriptor connection(connectLoopbackPort(harness->proxyPort));
    EXPECT_TRUE(sendForHead(connection.get(), refusal.request).starts_with(refusal.status))
        << refusal.request;
  }

  // Bytes sent right behind the CONNECT reach the upstream before the rest.
  auto [reply, tunnel] = connectWith("echo.example:443", "sent-with-the-head|");
  EXPECT_EQ(reply, kOK);
  (void)::send(tunnel.get(), "then-more", 9, MSG_NOSIGNAL);
  EXPECT_EQ(readBytes(tunnel.get(), 28), "sent-with-the-head|then-more");
  tunnel.reset();

  // A private or mixed answer is refused with the resolver's line, 257 times
  // over, and the client is still admitted afterwards.
  EXPECT_EQ(tunnelReply("private.example:443"), k502);
  EXPECT_TRUE(harness->logged("MeteredProxy: private.example resolved to a non-public address "
                              "192.168.1.1; refusing the destination (fail closed)"));
  for (int i = 0; i < 257; ++i) {
    ASSERT_EQ(tunnelReply("mixed.example:443"), k502) << i;
  }
  EXPECT_TRUE(harness->logged("MeteredProxy: mixed.example resolved to a non-public address "
                              "10.0.0.1; refusing the destination (fail closed)"));
  EXPECT_EQ(tunnelReply("echo.example:443"), kOK);

  // A name nobody answers gives up at the resolver's deadline.
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(tunnelReply("unanswered.example:443"), k502);
  EXPECT_GE(secondsSince(asked), 0.5);
  EXPECT_LT(secondsSince(asked), 3.0);

  // 96 idle connections hold every pre-tunnel slot: the 97th gets nothing.
  // The last idle one and a probe can race for the last slot, and then the
  // proxy rightly shuts the idle one: it is replaced, so the probe meets a
  // full proxy.
  std::vector<files::Descriptor> idle;
  for (int i = 0; i < 96; ++i) {
    idle.emplace_back(connectLoopbackPort(harness->proxyPort));
  }
  ASSERT_TRUE(waitFor(10, [&] {
    for (files::Descriptor &connection : idle) {
      if (peerHasClosed(connection.get())) {
        connection.reset();
        connection.reset(connectLoopbackPort(harness->proxyPort));
      }
    }
    const files::Descriptor probe(connectLoopbackPort(harness->proxyPort, 2));
    return sendForHead(probe.get(), connectRequest("echo.example:443")).empty();
  }));
  EXPECT_TRUE(harness->logged(
      "MeteredProxy: pre-tunnel worker cap (96) reached — closing new connection (fail closed)"));
  idle.clear();
  EXPECT_TRUE(waitFor(10, [&] { return tunnelReply("echo.example:443") == kOK; }));
}

TEST_F(MeteredProxyWireTest, SynsDroppedUpstreamMoveOnAfterFiveSecondsAndGiveUpAtTen) {
  bool inside = false;
  enterSandbox(inside, innerVariable, QM_SANDBOX_SCRIPT);
  if (!inside) {
    return;
  }
  startInside();
  const auto started = std::chrono::steady_clock::now();
  // Both at once: the whole test waits ten seconds, not fifteen.
  auto dark = std::async(std::launch::async, [&] {
    const std::string reply = tunnelReply("dark.example:443");
    return std::make_pair(reply, secondsSince(started));
  });
  auto [reply, connection] = connectWith("slow.example:443");
  const double movedOn = secondsSince(started);
  EXPECT_EQ(reply, kOK);
  EXPECT_GE(movedOn, 5.0);
  EXPECT_LT(movedOn, 7.0);
  (void)::send(connection.get(), "hi\n", 3, MSG_NOSIGNAL);
  EXPECT_EQ(readBytes(connection.get(), 64), "hello from 203.0.113.10:443\n");
  connection.reset();

  const auto [darkReply, gaveUp] = dark.get();
  EXPECT_EQ(darkReply, k502);
  EXPECT_GE(gaveUp, 10.0);
  EXPECT_LT(gaveUp, 12.0);
}

// Out of descriptors, accepting pauses and says so once, and takes up again
// once descriptors are free.
TEST(MeteredProxyAcceptTest, OutOfDescriptorsPausesAndLogsOnce) {
  bool inside = false;
  enterSandbox(inside, innerVariable, QM_SANDBOX_SCRIPT);
  if (!inside) {
    return;
  }
  ProxyHarness harness(QM_PROXY_HARNESS_PATH, {"--open-files", "48"}, harnessOutput);
  ASSERT_NE(harness.proxyPort, 0) << harness.output();
  const std::string pausing = "MeteredProxy: accept() failed: Too many open files — pausing "
                              "before accepting again";
  // More connections than the harness has descriptors for.
  std::vector<files::Descriptor> idle;
  for (int i = 0; i < 64; ++i) {
    idle.emplace_back(connectLoopbackPort(harness.proxyPort));
  }
  ASSERT_TRUE(waitFor(10, [&] { return harness.logged(pausing); })) << harness.output();

  // A request waits unanswered in the backlog meanwhile (a second's worth of
  // retries), and is answered once the idle connections are gone.
  files::Descriptor waiting(connectLoopbackPort(harness.proxyPort, 1));
  EXPECT_EQ(sendForHead(waiting.get(), connectRequest("echo.example:443")), "");
  // Out of descriptors all that second, it said so once. Draining the backlog
  // below may run out again for a moment, which is a new episode.
  const std::string whileOut = harness.output();
  EXPECT_EQ(whileOut.find(pausing), whileOut.rfind(pausing)) << whileOut;
  idle.clear();
  const timeval patient{10, 0};
  ::setsockopt(waiting.get(), SOL_SOCKET, SO_RCVTIMEO, &patient, sizeof patient);
  EXPECT_TRUE(sendForHead(waiting.get(), "").starts_with("HTTP/1.1 407 ")) << harness.output();
  waiting.reset();
}

// The daemon's own proxy with no metered session: a client without a
// capability only ever meets its challenges.
TEST(MeteredProxyDaemonTest, ChallengesEveryConnectWithAFreshNonce) {
  bool inside = false;
  enterSandbox(inside, innerVariable, QM_SANDBOX_SCRIPT);
  if (!inside) {
    return;
  }
  const std::string logPath = "/var/log/quillmarch-daemon.dev.log";
  fakes::FakeBackend backend;
  DaemonProcess daemon(QM_DAEMON_PATH, backend.baseURL());
  const std::string listening = "MeteredProxy: listening on 127.0.0.1:";
  std::string log;
  ASSERT_TRUE(waitFor(20, [&] {
    log = readText(logPath).value_or("");
    return log.find(listening) != std::string::npos;
  })) << log;
  const auto port =
      static_cast<std::uint16_t>(std::stoul(log.substr(log.find(listening) + listening.size())));

  files::Descriptor connection(connectLoopbackPort(port));
  const std::string first = sendForHead(connection.get(), connectRequest("video.example:443"));
  const std::string second = sendForHead(
      connection.get(), connectRequest("video.example:443", std::string("A").append(31, 'b')));
  connection.reset();
  EXPECT_TRUE(first.starts_with("HTTP/1.1 407 Proxy Authentication Required\r\n")) << first;
  ASSERT_NE(nonceOf(first), "");
  ASSERT_NE(nonceOf(second), "");
  EXPECT_NE(nonceOf(first), nonceOf(second));
  files::Descriptor other(connectLoopbackPort(port));
  EXPECT_TRUE(sendForHead(other.get(), connectRequest("video.example:443", std::nullopt, "GET"))
                  .starts_with("HTTP/1.1 405 "));
  other.reset();
  EXPECT_TRUE(waitFor(5, [&] {
    log = readText(logPath).value_or("");
    return log.find("mint_capability mint[" + nonceOf(second).substr(0, 8) +
                    "]: challenge dest=video.example:443") != std::string::npos;
  })) << log;
  EXPECT_NE(log.find("mint_capability mint[" + nonceOf(first).substr(0, 8) +
                     "]: challenge dest=video.example:443 conn="),
            std::string::npos);
  EXPECT_NE(log.find(" reason=unknown"), std::string::npos);
}

} // namespace
} // namespace qm
