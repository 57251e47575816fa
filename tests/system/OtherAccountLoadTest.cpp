// Another account's load against the real daemon, with the person (uid 1000)
// at the console: nobody's idle connections to the metered proxy leave the
// person's tunnel, minted through the installed native host, its share;
// nobody's flood of challenges leaves the person's challenge to be minted;
// nobody's refused requests, however many, add only a few lines to the log;
// and no other account reads the daemon's log or its state files.

#include "MeteredSiteDaemon.h"
#include "base/files/Descriptor.h"
#include "support/CommandRun.h"
#include "support/FakeBackend.h"
#include "support/HostPipes.h"
#include "support/ProxyClient.h"
#include "support/SandboxedTest.h"
#include "support/SeatAccounts.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using testing::MeteredSiteDaemon;

const std::string socketPath = MeteredSiteDaemon::socketPath;
const fs::path stateDir = MeteredSiteDaemon::stateDir;
const fs::path logPath = MeteredSiteDaemon::logPath;
const fs::path installedHost = MeteredSiteDaemon::installedHost;
constexpr uid_t personUid = 1000;
constexpr uid_t otherUid = 1001;
constexpr uid_t nobodyUid = 65534;
constexpr const char *domain = MeteredSiteDaemon::domain;
constexpr const char *target = MeteredSiteDaemon::target;

std::string log() { return testing::readText(logPath).value_or(""); }

std::size_t logLines() {
  const std::string text = log();
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

files::Descriptor connectLoopback(std::uint16_t port) {
  files::Descriptor connection(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  ::connect(connection.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address);
  return connection;
}

class OtherAccountLoadTest : public ::testing::Test {
protected:
  // The daemon with the installed native host, the person seated, its
  // metered site in the stand-in internet; false when it did not come up.
  bool startDaemon() {
    seat.bringToFront(personUid);
    return site.start();
  }

  // The person's browser, through the installed host, shows the site; false
  // when its session did not open.
  bool showThePersonsSite() {
    personsHost = std::make_unique<testing::HostPipes>(
        testing::asAccount(personUid, {installedHost.string()}));
    if (!personsHost->nextFrame(10)) {
      return false;
    }
    personsHost->send({{"type", "metered_open_set"},
                       {"parents", {domain}},
                       {"seq", 1},
                       {"instance", "person-browser"},
                       {"query_ok", true}});
    return backend.waitForRequests("/tasks/auto-track/", 1, std::chrono::seconds(20));
  }

  testing::SeatSessions seat;
  testing::MeteredSiteDaemon site;
  fakes::FakeBackend &backend = site.backend;
  std::unique_ptr<testing::HostPipes> personsHost;
  const std::uint16_t &proxyPort = site.proxyPort;
};

TEST_F(OtherAccountLoadTest, NobodysIdleProxyConnectionsLeaveThePersonsTunnelItsShare) {
  bool inside = false;
  testing::enterSandbox(inside, "QM_OTHER_ACCOUNT_PROXY_TEST_INNER", QM_SANDBOX_SCRIPT);
  if (!inside) {
    return;
  }
  ASSERT_TRUE(startDaemon()) << log();

  ASSERT_TRUE(showThePersonsSite()) << log();
  auto &host = *personsHost;

  // Nobody holds 100 idle connections, more than every worker there is.
  const pid_t flood = testing::forkAsAccount(nobodyUid, [port = proxyPort] {
    for (int i = 0; i < 100; ++i) {
      // Let go, so each stays open until nobody's process is killed.
      (void)connectLoopback(port).release();
    }
    ::pause();
  });
  ASSERT_TRUE(testing::waitFor(20, [] {
    return log().find("MeteredProxy: pre-tunnel worker cap (96) reached") != std::string::npos;
  })) << log();

  files::Descriptor connection = testing::loopbackConnectionOf(personUid, proxyPort);
  ASSERT_TRUE(connection);
  const int fd = connection.get();
  const std::string challenge = testing::sendForHead(fd, testing::connectRequest(target));
  const std::string nonce = testing::nonceOf(challenge);
  ASSERT_NE(nonce, "") << challenge << log();
  std::string capability;
  ASSERT_TRUE(testing::waitFor(20, [&] {
    host.send({{"type", "mint_capability"}, {"request_id", 1}, {"nonce", nonce}, {"dest", target}});
    const auto result = host.nextOfType("mint_capability_result", 10);
    if (result && result->value("ok", false)) {
      capability = (*result)["capability"];
    }
    return !capability.empty();
  })) << log();
  EXPECT_EQ(testing::sendForHead(fd, testing::connectRequest(target, capability)),
            "HTTP/1.1 200 Connection Established\r\n\r\n")
      << log();
  (void)::send(fd, "through", 7, MSG_NOSIGNAL);
  EXPECT_EQ(testing::readBytes(fd, 7), "through");
  connection.reset();
  ::kill(flood, SIGKILL);
  ::waitpid(flood, nullptr, 0);
}

// A browser's round trip from a 407 to its mint can take a while; another
// account's challenges meanwhile, however many, must not push the person's out.
TEST_F(OtherAccountLoadTest, NobodysChallengeFloodLeavesThePersonsChallengeToBeMinted) {
  bool inside = false;
  testing::enterSandbox(inside, "QM_OTHER_ACCOUNT_CHALLENGE_TEST_INNER", QM_SANDBOX_SCRIPT);
  if (!inside) {
    return;
  }
  ASSERT_TRUE(startDaemon()) << log();
  ASSERT_TRUE(showThePersonsSite()) << log();
  auto &host = *personsHost;
  const auto mint = [&](const std::string &nonce) {
    host.send({{"type", "mint_capability"}, {"request_id", 1}, {"nonce", nonce}, {"dest", target}});
    const auto result = host.nextOfType("mint_capability_result", 10);
    return result && result->value("ok", false) ? (*result)["capability"].get<std::string>()
                                                : std::string();
  };
  // Once the session is open, a mint right after the 407 succeeds.
  std::size_t replySize = 0;
  ASSERT_TRUE(testing::waitFor(20, [&] {
    const std::string reply = testing::sendForHead(
        testing::loopbackConnectionOf(personUid, proxyPort).get(), testing::connectRequest(target));
    replySize = reply.size();
    return !mint(testing::nonceOf(reply)).empty();
  })) << log();

  // Nobody sends credential-less CONNECTs as fast as it can, each connection
  // as many as it may hold; a byte on the pipe tells each 1,024 challenges.
  int progress[2];
  ASSERT_EQ(::pipe2(progress, O_CLOEXEC), 0);
  const files::Descriptor progressRead(progress[0]);
  files::Descriptor progressWrite(progress[1]);
  const std::string request = testing::connectRequest(target);
  const pid_t flood = testing::forkAsAccount(nobodyUid, [&, port = proxyPort] {
    std::size_t bytes = 0;
    std::size_t told = 0;
    for (;;) {
      const files::Descriptor connection = connectLoopback(port);
      const int fd = connection.get();
      char reply[4096];
      for (int i = 0; i < 8; ++i) {
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) <= 0) {
          break;
        }
        const ssize_t got = ::recv(fd, reply, sizeof reply, 0);
        if (got <= 0) {
          break;
        }
        bytes += static_cast<std::size_t>(got);
      }
      for (; bytes / replySize >= 1024 * (told + 1); ++told) {
        (void)::write(progressWrite.get(), "k", 1);
      }
    }
  });
  progressWrite.reset();
  // True once nobody has drawn `thousands` more lots of 1,024 challenges.
  const auto floodDrew = [&](int thousands) {
    for (int i = 0; i < thousands; ++i) {
      pollfd ready{progressRead.get(), POLLIN, 0};
      char byte = 0;
      if (::poll(&ready, 1, 60'000) != 1 || ::read(progressRead.get(), &byte, 1) != 1) {
        return false;
      }
    }
    return true;
  };
  ASSERT_TRUE(floodDrew(2)) << log();

  files::Descriptor connection = testing::loopbackConnectionOf(personUid, proxyPort);
  ASSERT_TRUE(connection);
  const int fd = connection.get();
  const std::string nonce =
      testing::nonceOf(testing::sendForHead(fd, testing::connectRequest(target)));
  ASSERT_NE(nonce, "") << log();
  const auto issued = std::chrono::steady_clock::now();
  // More of nobody's challenges than the whole table holds, and half a second.
  EXPECT_TRUE(floodDrew(2));
  std::this_thread::sleep_until(issued + std::chrono::milliseconds(500));
  const std::string capability = mint(nonce);
  ASSERT_NE(capability, "") << log();
  EXPECT_EQ(testing::sendForHead(fd, testing::connectRequest(target, capability)),
            "HTTP/1.1 200 Connection Established\r\n\r\n")
      << log();
  connection.reset();
  ::kill(flood, SIGKILL);
  ::waitpid(flood, nullptr, 0);
}

// The log tells which apps the person ran and which sites they metered, and
// the state files name the sites they block: none of it is another account's
// to read, also when an earlier install left the files wider.
TEST_F(OtherAccountLoadTest, TheDaemonsLogAndStateFilesAreNotOtherAccountsToRead) {
  bool inside = false;
  testing::enterSandbox(inside, "QM_OTHER_ACCOUNT_FILES_TEST_INNER", QM_SANDBOX_SCRIPT);
  if (!inside) {
    return;
  }
  const fs::path rotated = logPath.string() + ".1";
  for (const auto &path : {logPath, rotated}) {
    std::ofstream(path) << "an earlier run\n";
    fs::permissions(path, fs::perms(0644));
  }
  ASSERT_TRUE(startDaemon()) << log();
  const fs::path filterState = stateDir / "filter_state.json";
  ASSERT_TRUE(testing::waitFor(20, [&] { return fs::exists(filterState); })) << log();
  const group *administrators = ::getgrnam("adm");
  for (const auto &path : {logPath, rotated, stateDir / "state.json", filterState}) {
    for (const int uid : {otherUid, nobodyUid}) {
      EXPECT_NE(
          testing::runCommand(testing::asAccount(uid, {"/bin/cat", path.string()})).exitStatus, 0)
          << path << " read by uid " << uid;
    }
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0) << path;
    EXPECT_EQ(info.st_mode & 07, 0u) << path;
    EXPECT_EQ(info.st_uid, 0u) << path;
  }
  // The administrators read the log, as they read the platform's own.
  ASSERT_NE(administrators, nullptr);
  for (const auto &path : {logPath, rotated}) {
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u) << path;
    EXPECT_EQ(info.st_gid, administrators->gr_gid) << path;
  }
}

TEST_F(OtherAccountLoadTest, NobodysRefusedRequestsAddAFewLinesToTheLog) {
  bool inside = false;
  testing::enterSandbox(inside, "QM_OTHER_ACCOUNT_LOG_TEST_INNER", QM_SANDBOX_SCRIPT);
  if (!inside) {
    return;
  }
  ASSERT_TRUE(startDaemon()) << log();
  const std::string token = R"({"type":"set_auth_token","token":"intruder"})";
  const std::size_t before = logLines();

  // A few runs of the installed host and a plain client, then a client that
  // sends request after request, each on a connection of its own.
  for (const std::string &request :
       {token, std::string(R"({"type":"force_sync"})"), std::string(R"({"type":"nonsense"})"),
        std::string(R"({"type":"get_status","filter_health":{}})")}) {
    const auto reply = testing::runCommand(testing::asAccount(nobodyUid, {QM_CONTROL_CLIENT_PATH,
                                                                          socketPath, request}))
                           .output;
    EXPECT_TRUE(reply.starts_with("{\"error\"")) << request << ": " << reply;
  }
  const std::vector<std::string> requests = {
      token + "\n",
      R"({"type":"queue_removal","account":"1","origin":"in_app"})"
      "\n",
      R"({"type":"mint_capability","nonce":"n","dest":"video.example:443"})"
      "\n",
      "garbage\n"};
  int answered[2];
  ASSERT_EQ(::pipe2(answered, O_CLOEXEC), 0);
  files::Descriptor answeredRead(answered[0]);
  files::Descriptor answeredWrite(answered[1]);
  const pid_t client = testing::forkAsAccount(nobodyUid, [&] {
    int replies = 0;
    for (int i = 0; i < 2000; ++i) {
      const files::Descriptor connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      const int fd = connection.get();
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
      const auto &line = requests[static_cast<std::size_t>(i) % requests.size()];
      char reply[256];
      if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0 &&
          ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) > 0 &&
          ::read(fd, reply, sizeof reply) > 0) {
        ++replies;
      }
    }
    (void)::write(answeredWrite.get(), &replies, sizeof replies);
  });
  answeredWrite.reset();
  int replies = 0;
  EXPECT_EQ(::read(answeredRead.get(), &replies, sizeof replies),
            static_cast<ssize_t>(sizeof replies));
  answeredRead.reset();
  ::waitpid(client, nullptr, 0);
  EXPECT_EQ(replies, 2000);
  // Each refusal's lines are written before its reply.
  const std::size_t added = logLines() - before;
  EXPECT_LT(added, 50u) << log();
  EXPECT_NE(log().find("has no active local session"), std::string::npos);
  // Uid 1001's refusals are its own lines, not counted into nobody's.
  EXPECT_EQ(
      testing::runCommand(testing::asAccount(otherUid, {QM_CONTROL_CLIENT_PATH, socketPath, token}))
          .output,
      "{\"error\":\"unauthorized\"}\n");
  EXPECT_TRUE(testing::waitFor(20, [] {
    return log().find("PeerAuth: uid 1001 has no active local session") != std::string::npos;
  })) << log();
}

} // namespace
} // namespace qm
