/*
 * Runs the exchange against a fake daemon on a real Unix socket and checks how each way of
 * answering, or not answering, is judged. The fake is told what to send before the client
 * connects, and the requests it received can be compared as text. The time limits are reached with
 * a tiny time-out or an injected clock, so they need no long waits.
 */
#include "app/device-setup/DaemonSocketExchange.h"

#include "app/device-setup/FakeDaemonSocket.h"
#include "base/files/Descriptor.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <utility>

namespace qm {
namespace {

using testing::FakeDaemonSocket;
using Answer = FakeDaemonSocket::Answer;

DaemonSocketExchange exchangeOn(const std::string &path, double ioTimeout = 5) {
  DaemonSocketExchange::Options options;
  options.socketPath = path;
  options.ioTimeoutSeconds = ioTimeout;
  return DaemonSocketExchange(options);
}

// 10,017 bytes in all, so a 4096-byte receive buffer needs at least three reads to take it in.
std::string bigReply() {
  return R"({"pad":")" + std::string(10000, 'x') +
         R"(","n":1})"
         "\n";
}

TEST(DaemonSocketExchangeTest, JudgesWhatTheDaemonAnswers) {
  struct Case {
    const char *name;
    Answer answer;
    std::optional<DaemonError::Kind> error; // none: an object comes back
  };
  const std::string big = bigReply();
  // Answers sent in pieces must be joined before parsing, and an object that lacks only its
  // newline still counts. Failures are sorted by shape: valid JSON that is no object is an invalid
  // response, while nothing at all, a cut text or plain words are unreadable.
  const std::vector<Case> cases = {
      {"one line", {{"{\"ok\":true}\n"}}, std::nullopt},
      {"split by the daemon", {{"{\"o", "k\":", "true}\n"}}, std::nullopt},
      {"over 4096 bytes", {{big.substr(0, 5000), big.substr(5000)}}, std::nullopt},
      {"closed without newline", {{"{\"ok\":true}"}}, std::nullopt},
      {"accept and close", {{}}, DaemonError::Kind::unreadableReply},
      {"cut short", {{"{\"ok\":tr"}}, DaemonError::Kind::unreadableReply},
      {"array", {{"[]\n"}}, DaemonError::Kind::invalidResponse},
      {"number", {{"5\n"}}, DaemonError::Kind::invalidResponse},
      {"not JSON", {{"hello\n"}}, DaemonError::Kind::unreadableReply},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    FakeDaemonSocket daemon;
    daemon.serve({c.answer});
    const auto reply = exchangeOn(daemon.path())({{"type", "get_status"}});
    if (c.error) {
      ASSERT_FALSE(reply.ok());
      EXPECT_EQ(reply.error().kind, *c.error);
    } else {
      ASSERT_TRUE(reply.ok()) << reply.error().text;
      EXPECT_TRUE(reply.value().is_object());
    }
    // Compared in the failing cases too: the request must have gone out once, in compact form,
    // whatever came back.
    EXPECT_EQ(daemon.requests(), std::vector<std::string>{R"({"type":"get_status"})"});
  }
}

// 18446744073709551615 is the largest unsigned 64-bit value and 9007199254740993 is 2^53 + 1. A
// double can hold neither exactly, so a detour through floating point would change both.
TEST(DaemonSocketExchangeTest, IntegersStayIntegersBothWays) {
  FakeDaemonSocket daemon;
  daemon.serve({{{R"({"lease_until_uptime_ns":18446744073709551615,"seq":9007199254740993})"
                  "\n"}}});
  const auto reply =
      exchangeOn(daemon.path())({{"type", "cancel_removal"}, {"action_id", 9007199254740993ULL}});
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply.value()["lease_until_uptime_ns"].get<std::uint64_t>(), 18446744073709551615ULL);
  EXPECT_EQ(reply.value()["seq"].get<std::uint64_t>(), 9007199254740993ULL);
  // The keys arrive in sorted order, not in the order they were given above.
  EXPECT_EQ(daemon.requests(),
            std::vector<std::string>{R"({"action_id":9007199254740993,"type":"cancel_removal"})"});
}

TEST(DaemonSocketExchangeTest, RefusesOversizedReplies) {
  FakeDaemonSocket daemon;
  daemon.serve({{{bigReply()}}});
  DaemonSocketExchange::Options options;
  options.socketPath = daemon.path();
  // Below the reply's 10,017 bytes, so the exchange stops in mid-reply and returns an error
  // instead of a shortened object.
  options.maxReplyBytes = 4096;
  const auto reply = DaemonSocketExchange(options)({{"type", "get_status"}});
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().kind, DaemonError::Kind::unreadableReply);
}

TEST(DaemonSocketExchangeTest, NobodyListeningIsConnectionFailed) {
  const std::string folder = ::testing::TempDir();
  const std::string limit(sizeof(sockaddr_un::sun_path) - 1, 'a'); // the longest path that fits
  // The first path has no socket behind it; the slash makes the other two too long, so they are
  // turned away before a socket is made.
  for (const auto &path : {folder + "no-daemon-here.sock", "/" + limit, "/" + limit + "a"}) {
    SCOPED_TRACE(path.size());
    const auto reply = exchangeOn(path)({{"type", "get_status"}});
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().kind, DaemonError::Kind::connectionFailed);
    EXPECT_TRUE(reply.error().isNotListening());
  }
}

// The daemon closes before reading: the send may fail or the reply be empty,
// but the process must survive (no broken-pipe signal).
TEST(DaemonSocketExchangeTest, PeerGoneBeforeTheSendIsSurvived) {
  // Repeated because timing decides which of the two errors comes back; the large padding gives
  // the send more to do while the peer goes away.
  for (int round = 0; round < 20; ++round) {
    FakeDaemonSocket daemon;
    daemon.serve({Answer{{}, false}});
    const auto reply =
        exchangeOn(daemon.path())({{"type", "force_sync"}, {"pad", std::string(300000, 'p')}});
    ASSERT_FALSE(reply.ok());
    EXPECT_TRUE(reply.error().kind == DaemonError::Kind::sendFailed ||
                reply.error().kind == DaemonError::Kind::unreadableReply);
  }
}

// A daemon that accepts nothing and whose backlog is full: the connect gives
// up after the time-out instead of holding the client for ever.
TEST(DaemonSocketExchangeTest, FullBacklogFailsWithinTheTimeout) {
  FakeDaemonSocket daemon(0);
  std::vector<files::Descriptor> waiting;
  for (int i = 0; i < 4; ++i) { // fill the backlog without blocking
    files::Descriptor client(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The struct is zeroed and the copy stops one byte short, so the path stays zero-terminated.
    std::strncpy(address.sun_path, daemon.path().c_str(), sizeof address.sun_path - 1);
    ::connect(client.get(), reinterpret_cast<sockaddr *>(&address), sizeof address);
    // Kept open until the end of the test, so the places these clients took in the backlog stay
    // taken.
    waiting.push_back(std::move(client));
  }
  // The 0.05 s reaches the connect through the socket's send time-out, which is set before
  // connecting.
  const auto reply = exchangeOn(daemon.path(), 0.05)({{"type", "get_status"}});
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().kind, DaemonError::Kind::connectionFailed);
}

// Once the exchange's deadline has passed on its clock, it stops waiting,
// whatever each receive's own time-out would still allow.
TEST(DaemonSocketExchangeTest, GivesUpAtTheDeadline) {
  FakeDaemonSocket daemon;
  daemon.serve({{{"{\"ok\":", "true}\n"}}});
  std::uint64_t now = 0;
  DaemonSocketExchange::Options options;
  options.socketPath = daemon.path();
  options.deadlineSeconds = 10;
  options.nowNs = [&now] {
    const auto reading = now;
    now += 11'000'000'000ULL; // every look at the clock finds 11 s gone
    return reading;
  };
  // The start reads as 0 and the first look inside the loop as 11 s; 10 - 11 leaves less than
  // nothing, so the exchange gives up before its first receive.
  const auto reply = DaemonSocketExchange(options)({{"type", "get_status"}});
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().kind, DaemonError::Kind::unreadableReply);
}

} // namespace
} // namespace qm
