// The real daemon's control socket inside the sandbox: who may use which verb,
// a silent client, a token handed over the socket, the self-watchdog ending
// the daemon once its socket is gone, clients that never read their replies,
// and bad input.

#include "base/json/Json.h"
#include "support/ExecArgs.h"
#include "support/FakeBackend.h"
#include "support/SandboxedTest.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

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
  EXPECT_TRUE(logHas("Refused verb 'force_sync': it needs tier teamPeer"));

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

// The uid of the user at the console, whose app polls the daemon.
constexpr uid_t appUid = 1000;

// logind's state as the daemon reads it: `uid` in front at the console.
void seatAtConsole(uid_t uid) {
  fs::create_directories("/run/systemd/seats");
  fs::create_directories("/run/systemd/sessions");
  std::ofstream("/run/systemd/seats/seat0") << "ACTIVE=7\n";
  std::ofstream("/run/systemd/sessions/7")
      << "UID=" << uid << "\nUSER=console\nACTIVE=1\nREMOTE=0\nCLASS=user\nSEAT=seat0\n";
}

int connectToDaemon() {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  socketPath.copy(address.sun_path, socketPath.size());
  if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What the daemon sends on `fd` until it ends the connection, waiting at most
// `limitMs` for each part; "<reset>" or "<late>" marks how it ended otherwise.
std::string readReply(int fd, int limitMs) {
  std::string out;
  char buffer[4096];
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, limitMs) != 1) {
      return out + "<late>";
    }
    const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
    if (count < 0) {
      return out + (errno == ECONNRESET ? "<reset>" : "<error>");
    }
    if (count == 0) {
      return out;
    }
    out.append(buffer, static_cast<std::size_t>(count));
  }
}

// `bytes` sent raw, the sending side then ended; the reply as it came.
std::string rawExchange(const std::string &bytes) {
  const int fd = connectToDaemon();
  if (fd < 0) {
    return "<no connection>";
  }
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  std::string reply = readReply(fd, 20000);
  ::close(fd);
  return reply;
}

// A child that drops root for `uid` and runs `body`; what it wrote to the
// pipe it is given.
template <typename Body> std::string asUser(uid_t uid, Body body) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    return "<no pipe>";
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) {
      ::_exit(2);
    }
    const std::string said = body();
    [[maybe_unused]] const auto ignored = ::write(out[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string said;
  char buffer[4096];
  for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;) {
    said.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(out[0]);
  ::waitpid(child, nullptr, 0);
  return said;
}

// One process of the app's uid holds 64 connections whose replies it never
// reads; the app's own pings are still answered, each within 100 ms, and its
// status polls served.
TEST(ControlSocketTest, SilentConnectionsOfTheAppsUidLeaveItsPingsAnswered) {
  bool inside = false;
  testing::enterSandbox(inside, "QM_CONTROL_SOCKET_SILENT_TEST_INNER", QM_SANDBOX_SCRIPT);
  if (!inside) {
    return;
  }
  ASSERT_TRUE(testing::installAsNativeHost(QM_CONTROL_CLIENT_PATH, installedClient));
  seatAtConsole(appUid);
  fakes::FakeBackend backend;
  testing::DaemonProcess daemon(QM_DAEMON_PATH, backend.baseURL());
  ASSERT_TRUE(testing::waitFor(20, [] { return logHas("Listening on " + socketPath); }));
  const std::string ping = "{\"type\":\"ping\"}\n";
  ASSERT_EQ(rawExchange(ping), "{\"alive\":true}\n");

  // The silent process: every reply arrives and stays unread until the test
  // lets it go.
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  const pid_t silent = ::fork();
  if (silent == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(appUid) != 0 || ::setuid(appUid) != 0) {
      ::_exit(2);
    }
    std::vector<int> held;
    for (int i = 0; i < 64; ++i) {
      const int fd = connectToDaemon();
      pollfd answered{fd, POLLIN, 0};
      if (fd < 0 || ::send(fd, ping.data(), ping.size(), MSG_NOSIGNAL) < 0 ||
          ::poll(&answered, 1, 20000) != 1) {
        ::_exit(3);
      }
      held.push_back(fd);
    }
    [[maybe_unused]] const auto said = ::write(ready[1], "r", 1);
    char ignored = 0;
    [[maybe_unused]] const auto released = ::read(release[0], &ignored, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char signal = 0;
  ASSERT_EQ(::read(ready[0], &signal, 1), 1) << "the silent process held its 64 connections";

  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(asUser(appUid,
                     [&] {
                       const int fd = connectToDaemon();
                       ::send(fd, ping.data(), ping.size(), MSG_NOSIGNAL);
                       std::string reply = readReply(fd, 100);
                       ::close(fd);
                       return reply;
                     }),
              "{\"alive\":true}\n")
        << "ping " << i;
  }
  const auto status = json::parse(
      testing::runCommand({"setpriv", "--reuid=" + std::to_string(appUid),
                           "--regid=" + std::to_string(appUid), "--clear-groups", "--",
                           installedClient.string(), socketPath, "{\"type\":\"get_status\"}"})
          .output);
  ASSERT_TRUE(status && status->is_object());
  EXPECT_EQ((*status)["daemon_version"], "1.1.0");

  ::close(release[1]);
  ::close(ready[0]);
  ::waitpid(silent, nullptr, 0);
}

// Every bad request gets an error reply that names its fault before the
// connection ends, and a stale sensor report is told it was ignored.
TEST(ControlSocketTest, EveryBadInputIsAnsweredWithAnError) {
  bool inside = false;
  testing::enterSandbox(inside, "QM_CONTROL_SOCKET_BAD_INPUT_TEST_INNER", QM_SANDBOX_SCRIPT);
  if (!inside) {
    return;
  }
  ASSERT_TRUE(testing::installAsNativeHost(QM_CONTROL_CLIENT_PATH, installedClient));
  fakes::FakeBackend backend;
  testing::DaemonProcess daemon(QM_DAEMON_PATH, backend.baseURL());
  ASSERT_TRUE(testing::waitFor(20, [] { return logHas("Listening on " + socketPath); }));

  EXPECT_EQ(rawExchange("{\"type\":\"ping\",\"pad\":\"" + std::string(5000, 'x') + "\"}\n"),
            "{\"error\":\"request too long\"}\n");
  EXPECT_EQ(rawExchange("{\"type\":\"ping\"}"), "{\"error\":\"request without newline\"}\n");
  // A NUL in the line hides nothing after it: the line is no request.
  using namespace std::string_literals;
  for (const auto &line :
       {"{\"type\":\"ping\"}\0garbage\n"s, "{\"type\":\"ping\"}\0{\"type\":\"get_status\"}\n"s}) {
    EXPECT_EQ(rawExchange(line), "{\"error\":\"invalid request\"}\n") << line.size();
  }
  EXPECT_EQ(rawExchange("{\"type\":\"ping\"}garbage\n"), "{\"error\":\"invalid request\"}\n");

  const auto asHost = [](const std::string &request) {
    return exchange(installedClient.string(), request);
  };
  EXPECT_EQ(asHost(R"({"type":"metered_open_set","instance":7,"seq":1})"),
            "{\"error\":\"invalid report: instance is not a string\"}\n");
  EXPECT_EQ(asHost(R"({"type":"metered_open_set","instance":"i","seq":"5"})"),
            "{\"error\":\"invalid report: seq is not an integer\"}\n");
  // An empty credential is refused by name and changes nothing.
  EXPECT_EQ(asHost(R"({"type":"set_auth_token","token":"kept-token"})"), "{\"ok\":true}\n");
  const std::pair<const char *, const char *> emptyCredentials[] = {
      {R"({"type":"set_auth_token","token":""})", "{\"error\":\"empty token\"}\n"},
      {R"({"type":"set_auth_token","token":"","device_id":"d"})", "{\"error\":\"empty token\"}\n"},
      {R"({"type":"set_device_token","key":"","device_id":"d"})", "{\"error\":\"empty key\"}\n"},
      {R"({"type":"set_device_token","key":"k","device_id":""})",
       "{\"error\":\"empty device_id\"}\n"},
  };
  for (const auto &[request, reply] : emptyCredentials) {
    EXPECT_EQ(asHost(request), reply) << request;
  }
  const auto status = json::parse(asHost(R"({"type":"get_status"})"));
  ASSERT_TRUE(status && status->is_object());
  EXPECT_EQ(status->value("auth_token", ""), "kept-token");
  EXPECT_FALSE(logHas("setDeviceToken received"));

  const std::string report = R"({"type":"metered_open_set","instance":"bad-input","seq":5})";
  EXPECT_EQ(asHost(report), "{\"ok\":true}\n");
  EXPECT_EQ(asHost(report), "{\"ignored\":\"stale seq 5 <= 5\",\"ok\":false}\n");
  EXPECT_TRUE(testing::waitFor(20, [] {
    return logHas("metered_open_set: stale seq 5 <= 5 (instance=bad-input) — ignored");
  }));
}

} // namespace
} // namespace qm
