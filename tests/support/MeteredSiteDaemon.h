#pragma once

// The real daemon (dev mode) inside the sandbox with the installed native
// host and one metered site, video.example, in the stand-in internet: an echo
// server at an address public to the daemon's test, yet local to the sealed
// stand-in, so nothing leaves the machine. The fake backend meters the site.
// For the system tests of qm_system_tests only.

#include "daemon/core/BlockingState.h"
#include "support/CommandRun.h"
#include "support/FakeBackend.h"
#include "support/SandboxedTest.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace qm::testing {

class MeteredSiteDaemon {
public:
  static constexpr const char *domain = "video.example";
  static constexpr const char *target = "video.example:443";
  static constexpr const char *siteAddress = "44.44.44.44";
  static constexpr const char *socketPath = "/var/run/com.corvanta.daemon.dev.sock";
  static constexpr const char *stateDir = "/Library/Application Support/Quillmarch.dev";
  static constexpr const char *logPath = "/var/log/quillmarch-daemon.dev.log";
  static constexpr const char *installedHost = "/usr/libexec/quillmarch/quillmarch-native-host";

  static std::string log() { return readText(logPath).value_or(""); }

  // Starts it all with `token` signed in; false when the daemon did not come
  // up listening on its socket and its proxy, and polled once.
  bool start(const std::string &token = "system-test-token") {
    namespace fs = std::filesystem;
    const auto started = runCommand(
        {QM_STAND_IN_SCRIPT, "--local", std::string(siteAddress) + "/32", "--", QM_STAND_IN_SERVERS,
         "--dns", "198.51.100.53", "--name", std::string(domain) + "=" + siteAddress, "--echo",
         std::string(siteAddress) + ":443"});
    if (started.exitStatus != 0) {
      return false;
    }
    std::ofstream("/etc/resolv.conf") << "nameserver 198.51.100.53\n";
    if (!installAsNativeHost(QM_NATIVE_HOST_PATH, installedHost)) {
      return false;
    }
    fs::create_directories(stateDir);
    BlockingState state;
    state.authToken = token;
    state.deviceId = "system-test-device";
    state.energy = 10;
    if (!BlockingState::writeChecked(state, std::string(stateDir) + "/state.json")) {
      return false;
    }
    backend.serveMeteredWebSession(domain);
    daemon = std::make_unique<DaemonProcess>(QM_DAEMON_PATH, backend.baseURL());
    const std::string listening = "MeteredProxy: listening on 127.0.0.1:";
    if (!waitFor(20, [&] {
          const auto text = log();
          return text.find(std::string("Listening on ") + socketPath) != std::string::npos &&
                 text.find(listening) != std::string::npos;
        })) {
      return false;
    }
    const std::string text = log();
    proxyPort = static_cast<std::uint16_t>(
        std::stoul(text.substr(text.find(listening) + listening.size())));
    // The host always dials the production socket; the daemon here runs as dev.
    fs::create_symlink(socketPath, "/var/run/com.corvanta.daemon.sock");
    return backend.waitForRequests(fakes::FakeBackend::blockingStatePath, 1,
                                   std::chrono::seconds(20));
  }

  fakes::FakeBackend backend;
  std::unique_ptr<DaemonProcess> daemon;
  std::uint16_t proxyPort = 0;
};

} // namespace qm::testing
