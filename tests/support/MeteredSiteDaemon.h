#pragma once

// The real daemon (dev mode) inside the sandbox with the installed native
// host and one metered site, video.example, in the stand-in internet: an echo
// server at an address public to the daemon's test, yet local to the sealed
// stand-in, so nothing leaves the machine. The fake backend meters the site.
// For the system tests of qm_system_tests only.

#include "support/CommandRun.h"
#include "support/DevDaemon.h"
#include "support/FakeBackend.h"
#include "support/HostPipes.h"
#include "support/SandboxedTest.h"
#include "support/SeatAccounts.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/types.h>

namespace qm::testing {

class MeteredSiteDaemon {
public:
  static constexpr const char *domain = "video.example";
  static constexpr const char *target = "video.example:443";
  static constexpr const char *siteAddress = "44.44.44.44";
  static constexpr const char *installedHost = "/usr/libexec/quillmarch/quillmarch-native-host";

  // Starts it all with `token` signed in and `hostProgram` installed as the
  // native host; false when the daemon did not come up listening on its
  // socket and its proxy, and polled once.
  bool start(const std::string &token = "system-test-token",
             const std::string &hostProgram = QM_NATIVE_HOST_PATH) {
    namespace fs = std::filesystem;
    const auto started = runCommand(
        {QM_STAND_IN_SCRIPT, "--local", std::string(siteAddress) + "/32", "--", QM_STAND_IN_SERVERS,
         "--dns", "198.51.100.53", "--name", std::string(domain) + "=" + siteAddress, "--echo",
         std::string(siteAddress) + ":443"});
    if (started.exitStatus != 0) {
      return false;
    }
    std::ofstream("/etc/resolv.conf") << "nameserver 198.51.100.53\n";
    if (!installAsNativeHost(hostProgram, installedHost)) {
      return false;
    }
    if (!devDaemon::seed({.token = token, .blocking = true})) {
      return false;
    }
    backend.serveMeteredWebSession(domain);
    if (!startDaemon()) {
      return false;
    }
    // The host always dials the production socket; the daemon here runs as dev.
    fs::create_symlink(devDaemon::socketPath, "/var/run/com.corvanta.daemon.sock");
    return backend.waitForRequests(fakes::FakeBackend::blockingStatePath, 1,
                                   std::chrono::seconds(20));
  }

  // Stops the daemon as a reboot would and starts it again over the state
  // it left; false when it did not come up listening and polled again.
  bool restart() {
    daemon.reset();
    // Its log starts afresh, so the new daemon's lines are told apart; the
    // old one's stay beside it.
    std::error_code ignored;
    std::filesystem::rename(devDaemon::logPath, devDaemon::logPath.string() + ".before-restart",
                            ignored);
    const std::size_t polls = backend.requestsTo(fakes::FakeBackend::blockingStatePath).size();
    return startDaemon() && backend.waitForRequests(fakes::FakeBackend::blockingStatePath,
                                                    polls + 1, std::chrono::seconds(20));
  }

  // The browser of `uid`, through the installed host; none when the host
  // did not start.
  static std::unique_ptr<HostPipes> browserOf(uid_t uid) {
    auto host = std::make_unique<HostPipes>(asAccount(uid, {installedHost}));
    return host->nextFrame(10) ? std::move(host) : nullptr;
  }

  // The browser's extension reports the site open in a tab.
  static void showSite(HostPipes &host, const std::string &instance, int seq) {
    host.send({{"type", "metered_open_set"},
               {"parents", {domain}},
               {"seq", seq},
               {"instance", instance},
               {"query_ok", true}});
  }

  // The capability the host mints for `nonce`; empty when denied or when no
  // answer came within `seconds`.
  static std::string mint(HostPipes &host, const std::string &nonce, double seconds) {
    host.send({{"type", "mint_capability"}, {"request_id", 1}, {"nonce", nonce}, {"dest", target}});
    const auto result = host.nextOfType("mint_capability_result", seconds);
    return result && result->value("ok", false) ? (*result)["capability"].get<std::string>()
                                                : std::string();
  }

  fakes::FakeBackend backend;
  std::unique_ptr<DaemonProcess> daemon;
  std::uint16_t proxyPort = 0;

private:
  // The daemon, listening on its socket and its proxy, whose port is read
  // from its own line.
  bool startDaemon() {
    const std::string proxyListening = "MeteredProxy: listening on 127.0.0.1:";
    daemon = std::make_unique<DaemonProcess>(QM_DAEMON_PATH, backend.baseURL());
    if (!waitFor(20, [&] { return devDaemon::listening() && devDaemon::logHas(proxyListening); })) {
      return false;
    }
    const std::string text = devDaemon::log();
    proxyPort = static_cast<std::uint16_t>(
        std::stoul(text.substr(text.find(proxyListening) + proxyListening.size())));
    return true;
  }
};

} // namespace qm::testing
