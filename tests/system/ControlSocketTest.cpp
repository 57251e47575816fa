// The real daemon's control socket inside the sandbox: who may use which verb,
// a silent client, a token handed over the socket, and the self-watchdog
// ending the daemon once its socket is gone.

#include "support/ExecArgs.h"
#include "support/FakeBackend.h"
#include "support/SandboxedTest.h"

#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace qm {
namespace {

namespace fs = std::filesystem;

constexpr const char *innerVariable = "QM_CONTROL_SOCKET_TEST_INNER";
const std::string socketPath = "/var/run/com.corvanta.daemon.dev.sock";
const fs::path logPath = "/var/log/quillmarch-daemon.dev.log";
// The native host's install path; its folder is a fresh tmpfs in the sandbox.
const fs::path installFolder = "/usr/libexec/quillmarch";
const fs::path installedClient = installFolder / "quillmarch-native-host";

std::string exchange(const std::string &client, const std::string &request) {
  return testing::runCommand({client, socketPath, request}).output;
}

bool logHas(const std::string &text) {
  const auto log = testing::readText(logPath);
  return log && log->find(text) != std::string::npos;
}

// A ping from an unprivileged user, in a child that drops root first.
bool pingAsNobody() {
  const testing::ExecArgs client({QM_CONTROL_CLIENT_PATH, socketPath, "{\"type\":\"ping\"}"});
  int reply[2];
  if (::pipe2(reply, O_CLOEXEC) != 0) {
    return false;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
      ::_exit(2);
    }
    ::dup2(reply[1], 1);
    client.exec();
  }
  ::close(reply[1]);
  std::string output;
  char buffer[256];
  for (ssize_t got; (got = ::read(reply[0], buffer, sizeof buffer)) > 0;) {
    output.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(reply[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && output == "{\"alive\":true}\n";
}

TEST(ControlSocketTest, TiersSilentClientsTokenHandOverAndTheWatchdog) {
  bool inside = false;
  testing::enterSandbox(inside, innerVariable, QM_SANDBOX_SCRIPT);
  if (!inside) {
    return;
  }
  // Install the client as the system would: root-owned, not group-writable.
  ASSERT_TRUE(fs::is_directory(installFolder.parent_path()));
  ASSERT_TRUE(testing::installAsNativeHost(QM_CONTROL_CLIENT_PATH, installedClient));

  fakes::FakeBackend backend;
  testing::DaemonProcess daemon(QM_DAEMON_PATH, backend.baseURL());
  ASSERT_TRUE(testing::waitFor(20, [] { return logHas("Listening on " + socketPath); }));

  // Any user may ping.
  EXPECT_TRUE(pingAsNobody());
  // A program that is not installed is refused the team verbs.
  EXPECT_EQ(exchange(QM_CONTROL_CLIENT_PATH, "{\"type\":\"force_sync\"}"),
            "{\"error\":\"unauthorized\"}\n");
  EXPECT_TRUE(logHas("Rejected unauthenticated verb 'force_sync' (tier teamPeer"));

  // A client that connects and says nothing does not hold up a ping.
  const int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  socketPath.copy(address.sun_path, socketPath.size());
  ASSERT_EQ(::connect(silent, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
  EXPECT_EQ(exchange(QM_CONTROL_CLIENT_PATH, "{\"type\":\"ping\"}"), "{\"alive\":true}\n");

  // The installed program is served, and the token it hands over is the one
  // the next poll carries.
  EXPECT_EQ(exchange(installedClient.string(),
                     "{\"type\":\"set_auth_token\",\"token\":\"socket-token\"}"),
            "{\"ok\":true}\n");
  EXPECT_TRUE(testing::waitFor(20, [&] {
    for (const auto &request : backend.requestsTo("/tasks/blocking-state/")) {
      if (request.header("Authorization") == "Token socket-token") {
        return true;
      }
    }
    return false;
  }));
  ::close(silent);

  // Without its socket the watchdog's pings fail; the third ends the daemon.
  fs::remove(socketPath);
  std::optional<int> status;
  EXPECT_TRUE(testing::waitFor(45, [&] { return (status = daemon.endedWith()).has_value(); }));
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(logHas("Watchdog: failure 1/3"));
  EXPECT_TRUE(
      logHas("Watchdog: 3 consecutive failures, exiting for the service manager to restart it"));
}

} // namespace
} // namespace qm
