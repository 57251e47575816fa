// One connection's lines and replies: their order, their time, and replies
// a client does not read.
#include "base/files/Descriptor.h"
#include "daemon/control/DaemonRequest.h"
#include "daemon/control/DaemonServerTestFixture.h"
#include "daemon/control/RequestLines.h"
#include "daemon/control/StatusReplyTestFixture.h"
#include "support/WaitFor.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qm {
namespace {

using testing::DaemonServerFixture;
using testing::nativeHostPeer;
using testing::ok;
using testing::teamPeer;
using testing::unsignedPeer;

// Lines written at once are each answered, in order, whatever the one
// before them was; past the bound of one connection the rest are refused
// with one error.
TEST(DaemonServerTest, EveryLineOfAConnectionIsAnsweredInOrder) {
  DaemonServerFixture f;
  ASSERT_TRUE(f.server->start());
  const std::string ping = "{\"type\":\"ping\"}\n";
  const std::string alive = "{\"alive\":true}\n";
  const std::string force = "{\"type\":\"force_sync\"}\n";
  std::string sixteen;
  for (std::size_t i = 0; i < RequestLines::maxLines; ++i) {
    sixteen += alive;
  }
  struct Case {
    const char *name;
    std::string bytes;
    std::string replies;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"a ping and a token",
       ping + R"({"type":"set_auth_token","token":"t2"})"
              "\n",
       alive + "{\"ok\":true}\n",
       {"ping", "setAuthToken t2 "}},
      {"an invalid line between two",
       ping + "garbage\n" + ping,
       alive + "{\"error\":\"invalid request\"}\n" + alive,
       {"ping", "ping"}},
      // What follows a line too long is not known to be a line of its own:
      // nothing after it is acted on.
      {"a line too long, then two",
       ping + R"({"type":"ping","pad":")" + std::string(9000, 'x') + "\"}\n" + force + ping,
       alive + "{\"error\":\"request too long\"}\n",
       {"ping"}},
      {"a line a byte past the bound, then one",
       R"({"type":"ping","pad":")" + std::string(DaemonRequest::maxBytes - 24, 'x') + "\"}\n" +
           force,
       "{\"error\":\"request too long\"}\n",
       {}},
      {"a line at the bound, then one",
       R"({"type":"ping","pad":")" + std::string(DaemonRequest::maxBytes - 25, 'x') + "\"}\n" +
           force,
       alive + "{\"ok\":true}\n",
       {"ping", "forceSync"}},
      {"a fragment after the lines",
       ping + "{\"type\":",
       alive + "{\"error\":\"request without newline\"}\n",
       {"ping"}},
      {"lines past the bound",
       [&] {
         std::string bytes;
         for (std::size_t i = 0; i < RequestLines::maxLines + 2; ++i) {
           bytes += ping;
         }
         return bytes;
       }(),
       sixteen + "{\"error\":\"too many requests on one connection\"}\n",
       std::vector<std::string>(RequestLines::maxLines, "ping")},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(f.exchange(teamPeer, c.bytes), c.replies) << c.name;
    EXPECT_EQ(f.engine.taken(), c.calls) << c.name;
  }
}

// A connection keeps a handler for its lines no longer than a reply may
// stall: on a clock that moves a second at each look, the lines past that
// are refused with one error, after the ones answered in time.
TEST(DaemonServerTest, ALineAfterTheConnectionsTimeIsRefused) {
  const auto now = std::make_shared<std::atomic<double>>(1000);
  DaemonServer::Options options;
  options.sendTimeoutSeconds = 5;
  options.monotonicNow = [now] { return now->fetch_add(1) + 1; };
  DaemonServerFixture f(options);
  ASSERT_TRUE(f.server->start());
  std::string pings;
  for (std::size_t i = 0; i < RequestLines::maxLines; ++i) {
    pings += "{\"type\":\"ping\"}\n";
  }
  const std::string replies = f.exchange(teamPeer, pings);
  const std::string refused = "{\"error\":\"requests on one connection took too long\"}\n";
  ASSERT_GT(replies.size(), refused.size());
  EXPECT_EQ(replies.substr(replies.size() - refused.size()), refused);
  const std::string answered = replies.substr(0, replies.size() - refused.size());
  const std::size_t alive = answered.size() / std::string("{\"alive\":true}\n").size();
  EXPECT_GE(alive, 1u);
  EXPECT_LT(alive, 6u);
  EXPECT_EQ(answered, [&] {
    std::string expected;
    for (std::size_t i = 0; i < alive; ++i) {
      expected += "{\"alive\":true}\n";
    }
    return expected;
  }());
}

// A mint the engine answers later holds back the lines after it: the next
// is run only once the mint's reply is written.
TEST(DaemonServerTest, ALineAfterADeferredMintWaitsForItsReply) {
  DaemonServerFixture f;
  ASSERT_TRUE(f.server->start());
  f.credentials->pid = nativeHostPeer;
  const int fd = testing::connectTo(f.socketPath);
  const std::string request =
      R"({"type":"mint_capability","nonce":"later-1","dest":"a.example:443"})"
      "\n"
      R"({"type":"ping"})"
      "\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  {
    std::unique_lock lock(f.engine.mutex);
    ASSERT_TRUE(f.mintParked.wait_for(lock, std::chrono::seconds(30),
                                      [&] { return f.parkedMints.size() == 1; }));
  }
  EXPECT_EQ(f.engine.taken(), std::vector<std::string>{"mintCapability later-1 a.example:443"});
  DaemonServer::Engine::MintCompletion completion;
  {
    std::lock_guard lock(f.engine.mutex);
    completion = std::exchange(f.parkedMints.at(0), nullptr);
  }
  completion("c4p");
  EXPECT_EQ(testing::readToEnd(fd), "{\"capability\":\"c4p\",\"ok\":true}\n{\"alive\":true}\n");
  EXPECT_EQ(f.engine.taken(), std::vector<std::string>{"ping"});
  ::close(fd);
}

// The engine answers a mint later: the connection waits for it without
// holding a handler, and ends whatever becomes of the answer.
TEST(DaemonServerTest, ADeferredMintReplyWaitsForTheEngineAndAlwaysEnds) {
  DaemonServer::Options options;
  options.maxHandlers = 1;
  auto f = std::make_unique<DaemonServerFixture>(options);
  ASSERT_TRUE(f->server->start());
  f->credentials->pid = nativeHostPeer;
  const auto ask = [&](const std::string &nonce) {
    const int fd = testing::connectTo(f->socketPath);
    const std::string request = R"({"type":"mint_capability","nonce":")" + nonce +
                                R"(","dest":"a.example:443"})"
                                "\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    return fd;
  };
  const auto waitForParked = [&](std::size_t count) {
    std::unique_lock lock(f->engine.mutex);
    return f->mintParked.wait_for(lock, std::chrono::seconds(30),
                                  [&] { return f->parkedMints.size() == count; });
  };
  const auto takeParked = [&](std::size_t index) {
    std::lock_guard lock(f->engine.mutex);
    return std::exchange(f->parkedMints.at(index), nullptr);
  };

  const int granted = ask("later-1");
  const int dropped = ask("later-2");
  const int orphaned = ask("later-3");
  ASSERT_TRUE(waitForParked(3));
  // The one handler is free for others meanwhile.
  EXPECT_EQ(f->exchange(0, R"({"type":"ping"})"
                           "\n"),
            "{\"alive\":true}\n");

  // Answered from another thread, as the engine queue would.
  std::thread([completion = takeParked(0)] { completion("c4pability"); }).join();
  EXPECT_EQ(testing::readToEnd(granted), "{\"capability\":\"c4pability\",\"ok\":true}\n");
  // An answer that never comes still ends the connection.
  takeParked(1);
  EXPECT_EQ(testing::readToEnd(dropped), "");
  // A server gone by the time of the answer: no reply, the connection ends.
  auto late = takeParked(2);
  f->server.reset();
  late("unused");
  EXPECT_EQ(testing::readToEnd(orphaned), "");
  for (const int fd : {granted, dropped, orphaned}) {
    ::close(fd);
  }
}

// A new connection to `socketPath` that has sent a ping.
files::Descriptor sendPing(const std::string &socketPath) {
  files::Descriptor connection(testing::connectTo(socketPath));
  ::send(connection.get(), "{\"type\":\"ping\"}\n", 16, MSG_NOSIGNAL);
  return connection;
}

// Whether the connection's reply came and waits in the socket, unread.
bool replyWaits(const files::Descriptor &connection) {
  pollfd ready{connection.get(), POLLIN, 0};
  return ::poll(&ready, 1, 30000) == 1;
}

// A client of the app's uid that never reads its replies: 64 of its
// connections leave that uid's next ping answered.
TEST(DaemonServerTest, SilentConnectionsOfAUserNeverSilenceItsOtherClients) {
  DaemonServerFixture f;
  ASSERT_TRUE(f.server->start());
  f.credentials->pid = unsignedPeer;
  f.credentials->uid = testing::consoleUser;
  std::vector<files::Descriptor> silent;
  for (int i = 0; i < 64; ++i) {
    silent.push_back(sendPing(f.socketPath));
    ASSERT_TRUE(replyWaits(silent.back())) << i;
  }
  EXPECT_EQ(f.exchange(unsignedPeer, "{\"type\":\"ping\"}\n"), "{\"alive\":true}\n");
  silent.clear();
}

// A client that writes several large requests at once and reads none of
// the replies never stalls a handler: its buffer holds them all, within a
// budget of twice the first, and past it the connection ends with an error.
TEST(DaemonServerTest, LargeRepliesToOneUnreadConnectionNeverStallAHandler) {
  testing::StatusReplyFixture status;
  status.seed();
  for (int i = 0; i < 20'000; ++i) {
    status.state.blockedDomains.push_back("host" + std::to_string(i) + ".large.example");
  }
  DaemonServer::Options options;
  options.maxHandlers = 1;
  options.sendTimeoutSeconds = 60;
  DaemonServerFixture f(options, status.reply);
  ASSERT_TRUE(f.server->start());
  f.credentials->pid = teamPeer;
  const files::Descriptor silent(testing::connectTo(f.socketPath));
  const std::string three = R"({"type":"get_status"})"
                            "\n"
                            R"({"type":"get_status"})"
                            "\n"
                            R"({"type":"get_status"})"
                            "\n";
  ::send(silent.get(), three.data(), three.size(), MSG_NOSIGNAL);
  ASSERT_TRUE(replyWaits(silent));
  // The one handler is free again at once.
  EXPECT_EQ(f.exchange(teamPeer, "{\"type\":\"ping\"}\n"), "{\"alive\":true}\n");
  const std::string replies = testing::readToEnd(silent.get());
  std::vector<std::string> lines;
  for (std::size_t from = 0; from < replies.size();) {
    const auto end = replies.find('\n', from);
    ASSERT_NE(end, std::string::npos);
    lines.push_back(replies.substr(from, end - from));
    from = end + 1;
  }
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_GT(lines[0].size(), 500'000u);
  EXPECT_GT(lines[1].size(), 500'000u);
  EXPECT_EQ(lines[2], "{\"error\":\"replies too large for one connection\"}");
}

// A held reply is kept until read, for a limited time and within a bound; a
// connection let go still holds its whole reply for its reader.
TEST(DaemonServerTest, HeldRepliesAreLetGoByTimeAndBoundLosingNothing) {
  // Shared with the server's threads: the last of them to let the server go
  // may do so after this test's frame is gone.
  const auto now = std::make_shared<std::atomic<double>>(1000);
  DaemonServer::Options options;
  options.maxHeldReplies = 3;
  options.heldReplySeconds = 5;
  options.monotonicNow = [now] { return now->load(); };
  DaemonServerFixture f(options);
  ASSERT_TRUE(f.server->start());
  f.credentials->pid = unsignedPeer;
  const auto hungUp = [](int fd) {
    // Only the end wakes it: the unread reply does not.
    pollfd ended{fd, 0, 0};
    return ::poll(&ended, 1, 30000) == 1 && (ended.revents & POLLHUP) != 0;
  };
  std::vector<files::Descriptor> silent;
  for (int i = 0; i < 5; ++i) {
    silent.push_back(sendPing(f.socketPath));
    ASSERT_TRUE(replyWaits(silent.back())) << i;
  }
  // Beyond the bound the two held longest were let go, with their replies.
  EXPECT_TRUE(hungUp(silent[0].get()));
  EXPECT_TRUE(hungUp(silent[1].get()));
  EXPECT_EQ(testing::readToEnd(silent[0].get()), "{\"alive\":true}\n");
  // Their time up, the rest go at the next look.
  now->store(now->load() + 6);
  EXPECT_EQ(f.exchange(unsignedPeer, "{\"type\":\"ping\"}\n"), "{\"alive\":true}\n");
  for (std::size_t i = 2; i < silent.size(); ++i) {
    EXPECT_TRUE(hungUp(silent[i].get())) << i;
  }
  silent.clear();
  const auto log = f.takeLog();
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string &line) {
                            return line.find("replies held unread") != std::string::npos;
                          }),
            1);
}

// A small send buffer makes the kernel take the pieces in slices that end
// inside pieces and across them; the reader must still get every byte once,
// in order.
TEST(DaemonServerTest, APieceWiseReplyArrivesWholeThroughPartialWrites) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  const int small = 4096;
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::vector<std::shared_ptr<const std::string>> pieces;
  std::string expected;
  for (const std::size_t size : {100000, 0, 1, 7, 50000, 0, 3000, 1}) {
    std::string piece(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
      piece[i] = static_cast<char>('a' + (expected.size() + i) % 26);
    }
    expected += piece;
    pieces.push_back(std::make_shared<const std::string>(std::move(piece)));
  }
  std::string received;
  std::thread reader([&] {
    char buffer[1000];
    for (ssize_t n; (n = ::recv(fds[1], buffer, sizeof buffer, 0)) > 0;) {
      received.append(buffer, static_cast<std::size_t>(n));
    }
  });
  EXPECT_TRUE(writeDaemonPieces(fds[0], pieces));
  ::close(fds[0]);
  reader.join();
  ::close(fds[1]);
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected);
  // A peer that is gone fails the write instead of reporting it done.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  ::close(fds[1]);
  EXPECT_FALSE(writeDaemonPieces(fds[0], pieces));
  ::close(fds[0]);
}

} // namespace
} // namespace qm
