// Metered browsing end to end with the real daemon: the browser shows a
// metered site, the daemon opens its web session at the fake backend, a
// client at the native host's install path mints a capability over the
// control socket, the daemon's proxy admits the CONNECT to the site in the
// stand-in internet, and a policy change resets the tunnel. The same host
// run by another local account mints nothing.

#include "base/files/Descriptor.h"
#include "support/CommandRun.h"
#include "support/DevDaemon.h"
#include "support/FakeBackend.h"
#include "support/MeteredSiteDaemon.h"
#include "support/ProxyClient.h"
#include "support/SandboxedTest.h"

#include <cerrno>
#include <chrono>
#include <gtest/gtest.h>
#include <string>

namespace qm {
namespace {

using nlohmann::json;
using namespace testing;
using devDaemon::log;
using devDaemon::socketPath;

constexpr const char *innerVariable = "QM_METERED_TUNNEL_TEST_INNER";
constexpr const char *domain = MeteredSiteDaemon::domain;
constexpr const char *target = MeteredSiteDaemon::target;
// The control client stands at the native host's install path: it sends the
// requests the host would relay.
constexpr const char *nativeHost = MeteredSiteDaemon::installedHost;

std::string send(const json &request) {
  return runCommand({nativeHost, socketPath, request.dump()}).output;
}

// The same host run by another local account, which has no session here.
std::string sendAsNobody(const json &request) {
  return runCommand(asAccount(65534, {nativeHost, socketPath, request.dump()})).output;
}

TEST(MeteredTunnelTest, AMintedCapabilityOpensATunnelThatAPolicyChangeResets) {
  bool inside = false;
  enterSandbox(inside, innerVariable, QM_SANDBOX_SCRIPT);
  if (!inside) {
    return;
  }
  MeteredSiteDaemon site;
  ASSERT_TRUE(site.start("system-test-token", QM_CONTROL_CLIENT_PATH)) << log();
  fakes::FakeBackend &backend = site.backend;

  // The browser shows the site: the daemon opens its session.
  EXPECT_EQ(send({{"type", "metered_open_set"},
                  {"parents", {domain}},
                  {"seq", 1},
                  {"instance", "system-test-browser"},
                  {"query_ok", true}}),
            "{\"ok\":true}\n");
  ASSERT_TRUE(backend.waitForRequests("/tasks/auto-track/", 1, std::chrono::seconds(20))) << log();

  // Challenged, minted over the socket, admitted.
  files::Descriptor connection(connectLoopbackPort(site.proxyPort, 20));
  ASSERT_TRUE(connection.valid());
  const int fd = connection.get();
  const std::string challenge = sendForHead(fd, connectRequest(target));
  const std::string nonce = nonceOf(challenge);
  ASSERT_NE(nonce, "") << challenge;
  // Another account's host can neither report a tab nor mint on the
  // person's account.
  const std::string unauthorized = "{\"error\":\"unauthorized\"}\n";
  EXPECT_EQ(sendAsNobody({{"type", "mint_capability"}, {"nonce", nonce}, {"dest", target}}),
            unauthorized);
  EXPECT_EQ(sendAsNobody({{"type", "metered_open_set"},
                          {"parents", {domain}},
                          {"seq", 1},
                          {"instance", "nobody-browser"},
                          {"query_ok", true}}),
            unauthorized);
  std::string minted;
  ASSERT_TRUE(
      waitFor(20,
              [&] {
                minted = send({{"type", "mint_capability"}, {"nonce", nonce}, {"dest", target}});
                return minted.find("\"ok\":true") != std::string::npos;
              }))
      << minted << log();
  const std::string capability = json::parse(minted).at("capability");
  EXPECT_EQ(capability.size(), 32u);
  // The line reaches the file through the daemon's log pump a moment after
  // the reply.
  EXPECT_TRUE(devDaemon::logShows("mint_capability mint[" + nonce.substr(0, 8) +
                                  "]: granted host video.example session=web-session-1"))
      << log();
  // The nonce is spent.
  EXPECT_EQ(send({{"type", "mint_capability"}, {"nonce", nonce}, {"dest", target}}),
            "{\"error\":\"denied\",\"ok\":false}\n");

  EXPECT_EQ(sendForHead(fd, connectRequest(target, capability)),
            "HTTP/1.1 200 Connection Established\r\n\r\n")
      << log();
  (void)::send(fd, "through", 7, MSG_NOSIGNAL);
  EXPECT_EQ(readBytes(fd, 7), "through");

  // A hard block arrives: the session closes and its tunnel is reset.
  backend.on("GET", fakes::FakeBackend::blockingStatePath,
             fakes::FakeReply::json(fakes::FakeBackend::meteredWebSessionState(domain, true)));
  EXPECT_EQ(send({{"type", "force_sync"}}), "{\"ok\":true}\n");
  char byte = 0;
  errno = 0;
  const ssize_t got = ::read(fd, &byte, 1);
  EXPECT_TRUE(got == 0 || (got < 0 && errno == ECONNRESET)) << got << " " << errno << log();
  connection.reset();
  EXPECT_TRUE(backend.waitForRequests("/tasks/auto-track/close/", 1, std::chrono::seconds(20)))
      << log();
}

} // namespace
} // namespace qm
