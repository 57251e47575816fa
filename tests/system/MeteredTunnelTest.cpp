// Metered browsing end to end with the real daemon: the browser shows a
// metered site, the daemon opens its web session at the fake backend, a
// client at the native host's install path mints a capability over the
// control socket, the daemon's proxy admits the CONNECT to the site in the
// stand-in internet, and a policy change resets the tunnel. The same host
// run by another local account mints nothing.

#include "base/files/Descriptor.h"
#include "daemon/core/BlockingState.h"
#include "support/CommandRun.h"
#include "support/FakeBackend.h"
#include "support/ProxyClient.h"
#include "support/SandboxedTest.h"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

namespace qm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace testing;

constexpr const char *innerVariable = "QM_METERED_TUNNEL_TEST_INNER";
const std::string socketPath = "/var/run/com.corvanta.daemon.dev.sock";
const fs::path stateDir = "/Library/Application Support/Quillmarch.dev";
const fs::path logPath = "/var/log/quillmarch-daemon.dev.log";
const fs::path installFolder = "/usr/libexec/quillmarch";
const fs::path nativeHost = installFolder / "quillmarch-native-host";
constexpr const char *domain = "video.example";
constexpr const char *target = "video.example:443";
// Public to the daemon's address test, yet local to the sealed stand-in
// internet: nothing leaves the machine.
constexpr const char *siteAddress = "44.44.44.44";

std::string send(const json &request) {
  return runCommand({nativeHost.string(), socketPath, request.dump()}).output;
}

// The same host run by another local account, which has no session here.
std::string sendAsNobody(const json &request) {
  return runCommand({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                     nativeHost.string(), socketPath, request.dump()})
      .output;
}

TEST(MeteredTunnelTest, AMintedCapabilityOpensATunnelThatAPolicyChangeResets) {
  bool inside = false;
  enterSandbox(inside, innerVariable, QM_SANDBOX_SCRIPT);
  if (!inside) {
    return;
  }
  const auto started = runCommand({QM_STAND_IN_SCRIPT, "--local", std::string(siteAddress) + "/32",
                                   "--", QM_STAND_IN_SERVERS, "--dns", "198.51.100.53", "--name",
                                   std::string(domain) + "=" + siteAddress, "--echo",
                                   std::string(siteAddress) + ":443"});
  ASSERT_EQ(started.exitStatus, 0) << started.output;
  std::ofstream("/etc/resolv.conf") << "nameserver 198.51.100.53\n";
  ASSERT_TRUE(installAsNativeHost(QM_CONTROL_CLIENT_PATH, nativeHost));

  fs::create_directories(stateDir);
  BlockingState state;
  state.authToken = "system-test-token";
  state.deviceId = "system-test-device";
  state.energy = 10;
  ASSERT_TRUE(BlockingState::writeChecked(state, (stateDir / "state.json").string()));

  fakes::FakeBackend backend;
  backend.serveMeteredWebSession(domain);

  DaemonProcess daemon(QM_DAEMON_PATH, backend.baseURL());
  const auto log = [] { return readText(logPath).value_or("(no log)"); };
  const std::string listening = "MeteredProxy: listening on 127.0.0.1:";
  ASSERT_TRUE(waitFor(20, [&] {
    return log().find("Listening on " + socketPath) != std::string::npos &&
           log().find(listening) != std::string::npos;
  })) << log();
  const std::string text = log();
  const auto port =
      static_cast<std::uint16_t>(std::stoul(text.substr(text.find(listening) + listening.size())));
  ASSERT_TRUE(
      backend.waitForRequests(fakes::FakeBackend::blockingStatePath, 1, std::chrono::seconds(20)));

  // The browser shows the site: the daemon opens its session.
  EXPECT_EQ(send({{"type", "metered_open_set"},
                  {"parents", {domain}},
                  {"seq", 1},
                  {"instance", "system-test-browser"},
                  {"query_ok", true}}),
            "{\"ok\":true}\n");
  ASSERT_TRUE(backend.waitForRequests("/tasks/auto-track/", 1, std::chrono::seconds(20))) << log();

  // Challenged, minted over the socket, admitted.
  files::Descriptor connection(connectLoopbackPort(port, 20));
  ASSERT_TRUE(connection);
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
  EXPECT_NE(log().find("mint_capability mint[" + nonce.substr(0, 8) +
                       "]: granted host video.example session=web-session-1"),
            std::string::npos);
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
