// The real daemon's control socket inside the sandbox: who may use which verb,
// a silent client, a token handed over the socket, the self-watchdog ending
// the daemon once its socket is gone, clients that never read their replies,
// and bad input.

#include "base/files/Descriptor.h"
#include "base/json/Json.h"
#include "support/DevDaemon.h"
#include "support/PipeEnds.h"
#include "support/SandboxedTest.h"
#include "support/SeatAccounts.h"

#include <array>
#include <cerrno>
#include <filesystem>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::ask;
using testing::connectToDaemon;
namespace devDaemon = testing::devDaemon;
using testing::installedHostPath;

constexpr const char *innerVariable = "QM_CONTROL_SOCKET_TEST_INNER";
constexpr uid_t rootUid = 0;
constexpr uid_t nobodyUid = 65534;

TEST(ControlSocketTest, TiersSilentClientsTokenHandOverAndTheWatchdog) {
  bool inside = false;
  testing::enterSandbox(inside, innerVariable, QM_SANDBOX_SCRIPT);
  if (!inside) {
    return;
  }
  // Install the client as the system would: root-owned, not group-writable.
  ASSERT_TRUE(fs::is_directory(installedHostPath.parent_path().parent_path()));
  ASSERT_TRUE(testing::installAsNativeHost(QM_CONTROL_CLIENT_PATH, installedHostPath));

  testing::DevDaemon daemon(QM_DAEMON_PATH);
  ASSERT_TRUE(daemon.listening());

  // Any user may ping.
  const auto ping = testing::runCommand(testing::asAccount(
      nobodyUid, {QM_CONTROL_CLIENT_PATH, devDaemon::socketPath, "{\"type\":\"ping\"}"}));
  EXPECT_EQ(ping.exitStatus, 0) << ping.output;
  EXPECT_EQ(ping.output, "{\"alive\":true}\n");
  // A program that is not installed is refused the team verbs.
  EXPECT_EQ(ask(rootUid, QM_CONTROL_CLIENT_PATH, "{\"type\":\"force_sync\"}"),
            "{\"error\":\"unauthorized\"}\n");
  EXPECT_TRUE(devDaemon::logShows("Refused verb 'force_sync': it needs tier teamPeer"));

  // A client that connects and says nothing does not hold up a ping.
  files::Descriptor silent = connectToDaemon();
  ASSERT_TRUE(silent.valid());
  EXPECT_EQ(ask(rootUid, QM_CONTROL_CLIENT_PATH, "{\"type\":\"ping\"}"), "{\"alive\":true}\n");

  // The installed program is served, and the token it hands over is the one
  // the next poll carries.
  EXPECT_EQ(ask(rootUid, installedHostPath.string(),
                "{\"type\":\"set_auth_token\",\"token\":\"socket-token\"}"),
            "{\"ok\":true}\n");
  EXPECT_TRUE(testing::waitFor(20, [&] {
    for (const auto &request : daemon.backend.requestsTo("/tasks/blocking-state/")) {
      if (request.header("Authorization") == "Token socket-token") {
        return true;
      }
    }
    return false;
  }));
  silent.reset();

  // Without its socket the watchdog's pings fail; the third ends the daemon.
  fs::remove(devDaemon::socketPath);
  std::optional<int> status;
  EXPECT_TRUE(
      testing::waitFor(45, [&] { return (status = daemon.process.endedWith()).has_value(); }));
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(devDaemon::logShows("Watchdog: failure 1/3"));
  EXPECT_TRUE(devDaemon::logShows(
      "Watchdog: 3 consecutive failures, exiting for the service manager to restart it"));
}

// The uid of the user at the console, whose app polls the daemon.
constexpr uid_t appUid = 1000;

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
  const files::Descriptor connection = connectToDaemon();
  if (!connection) {
    return "<no connection>";
  }
  ::send(connection.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::shutdown(connection.get(), SHUT_WR);
  return readReply(connection.get(), 20000);
}

// A child that drops root for `uid` and runs `body`; what it wrote to the
// pipe it is given.
template <typename Body> std::string asUser(uid_t uid, Body body) {
  testing::PipeEnds out = testing::openPipe();
  if (!out.read) {
    return "<no pipe>";
  }
  const pid_t child = testing::forkAsAccount(uid, [&] {
    out.read.reset();
    const std::string said = body();
    [[maybe_unused]] const auto ignored = ::write(out.write.get(), said.data(), said.size());
  });
  out.write.reset();
  const std::string said = testing::readToEnd(out.read.get());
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
  ASSERT_TRUE(testing::installAsNativeHost(QM_CONTROL_CLIENT_PATH, installedHostPath));
  testing::SeatSessions().bringToFront(appUid);
  testing::DevDaemon daemon(QM_DAEMON_PATH);
  ASSERT_TRUE(daemon.listening());
  const std::string ping = "{\"type\":\"ping\"}\n";
  ASSERT_EQ(rawExchange(ping), "{\"alive\":true}\n");

  // The silent process: every reply arrives and stays unread until the test
  // lets it go.
  testing::PipeEnds ready = testing::openPipe();
  testing::PipeEnds release = testing::openPipe();
  ASSERT_TRUE(ready.read && release.read);
  const pid_t silent = testing::forkAsAccount(appUid, [&] {
    ready.read.reset();
    release.write.reset();
    // Held until the process ends; no allocation after the fork.
    std::array<files::Descriptor, 64> held;
    for (auto &connection : held) {
      connection = connectToDaemon();
      pollfd answered{connection.get(), POLLIN, 0};
      if (!connection || ::send(connection.get(), ping.data(), ping.size(), MSG_NOSIGNAL) < 0 ||
          ::poll(&answered, 1, 20000) != 1) {
        ::_exit(3);
      }
    }
    [[maybe_unused]] const auto said = ::write(ready.write.get(), "r", 1);
    char ignored = 0;
    [[maybe_unused]] const auto released = ::read(release.read.get(), &ignored, 1);
    ::_exit(0);
  });
  ready.write.reset();
  release.read.reset();
  char signal = 0;
  ASSERT_EQ(::read(ready.read.get(), &signal, 1), 1)
      << "the silent process held its 64 connections";

  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(asUser(appUid,
                     [&] {
                       const files::Descriptor connection = connectToDaemon();
                       ::send(connection.get(), ping.data(), ping.size(), MSG_NOSIGNAL);
                       return readReply(connection.get(), 100);
                     }),
              "{\"alive\":true}\n")
        << "ping " << i;
  }
  const auto status =
      json::parse(ask(appUid, installedHostPath.string(), "{\"type\":\"get_status\"}"));
  ASSERT_TRUE(status && status->is_object());
  EXPECT_EQ((*status)["daemon_version"], "1.1.0");

  release.write.reset();
  ready.read.reset();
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
  ASSERT_TRUE(testing::installAsNativeHost(QM_CONTROL_CLIENT_PATH, installedHostPath));
  testing::DevDaemon daemon(QM_DAEMON_PATH);
  ASSERT_TRUE(daemon.listening());

  EXPECT_EQ(rawExchange("{\"type\":\"ping\",\"pad\":\"" + std::string(5000, 'x') + "\"}\n"),
            "{\"error\":\"request too long\"}\n");
  // Nothing after a line too long is acted on, nor answered: the sync it
  // seems to ask for is not run, whoever sent it.
  const std::string tooLongThenTwo = "{\"type\":\"ping\",\"pad\":\"" + std::string(9000, 'x') +
                                     "\"}\n{\"type\":\"force_sync\"}\n{\"type\":\"ping\"}\n";
  EXPECT_EQ(rawExchange(tooLongThenTwo), "{\"error\":\"request too long\"}\n");
  EXPECT_EQ(asUser(1001, [&] { return rawExchange(tooLongThenTwo); }),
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
    return ask(rootUid, installedHostPath.string(), request);
  };
  EXPECT_EQ(asHost(R"({"type":"metered_open_set","instance":7,"seq":1})"),
            "{\"error\":\"invalid report: instance is not a string\"}\n");
  EXPECT_EQ(asHost(R"({"type":"metered_open_set","instance":"i","seq":"5"})"),
            "{\"error\":\"invalid report: seq is not an integer\"}\n");
  const std::string report = R"({"type":"metered_open_set","instance":"bad-input","seq":5})";
  EXPECT_EQ(asHost(report), "{\"ok\":true}\n");
  EXPECT_EQ(asHost(report), "{\"ignored\":\"stale seq 5 <= 5\",\"ok\":false}\n");
  EXPECT_TRUE(testing::waitFor(20, [] {
    return devDaemon::logHas("metered_open_set: stale seq 5 <= 5 (instance=bad-input) — ignored");
  }));
}

// Two requests written at once, as the app's ping and its token hand-over:
// each gets its answer, in order, and the token is the one the next poll
// carries.
TEST(ControlSocketTest, TwoRequestsInOneWriteEachGetAnAnswer) {
  bool inside = false;
  testing::enterSandbox(inside, "QM_CONTROL_SOCKET_TWO_REQUESTS_TEST_INNER", QM_SANDBOX_SCRIPT);
  if (!inside) {
    return;
  }
  ASSERT_TRUE(testing::installAsNativeHost(QM_CONTROL_CLIENT_PATH, installedHostPath));
  testing::DevDaemon daemon(QM_DAEMON_PATH);
  ASSERT_TRUE(daemon.listening());

  // The client adds the second line's newline; both go in one write.
  EXPECT_EQ(ask(rootUid, installedHostPath.string(),
                "{\"type\":\"ping\"}\n{\"type\":\"set_auth_token\",\"token\":\"two-in-one\"}"),
            "{\"alive\":true}\n{\"ok\":true}\n");
  EXPECT_TRUE(testing::waitFor(20, [&] {
    for (const auto &request : daemon.backend.requestsTo("/tasks/blocking-state/")) {
      if (request.header("Authorization") == "Token two-in-one") {
        return true;
      }
    }
    return false;
  })) << devDaemon::log();
}

} // namespace
} // namespace qm
