// The accept loop: the socket it opens, the clients it waits for, the thread
// it runs on, and the channels it watches beside the socket.
#include "base/files/Descriptor.h"
#include "daemon/control/DaemonServerTestFixture.h"
#include "support/PipeEnds.h"
#include "support/WaitFor.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <poll.h>
#include <span>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qm {
namespace {

using testing::DaemonServerFixture;
using testing::teamPeer;

TEST(DaemonServerTest, APathThatDoesNotFitIsRefusedNotCut) {
  DaemonServerFixture f;
  const std::string tooLong = f.directory + "/" + std::string(120, 's') + ".sock";
  auto server = DaemonServer::create(
      {}, tooLong, {}, f.credentials, [&](std::string_view line) { f.logLines.emplace_back(line); },
      DaemonServer::Options{});
  EXPECT_FALSE(server->start());
  EXPECT_EQ(f.takeLog(), std::vector<std::string>{"Failed to bind socket: File name too long"});
  EXPECT_FALSE(std::filesystem::exists(tooLong.substr(0, 107)));
}

TEST(DaemonServerTest, ASilentClientDoesNotDelayAnotherPing) {
  DaemonServer::Options options;
  options.maxHandlers = 1;
  options.maxWaitingClients = 2;
  DaemonServerFixture f(options);
  ASSERT_TRUE(f.server->start());
  const int silent = testing::connectTo(f.socketPath);
  ASSERT_GE(silent, 0);
  EXPECT_EQ(f.exchange(0, R"({"type":"ping"})"
                          "\n"),
            "{\"alive\":true}\n");
  // A stuck engine answers not alive rather than holding the client.
  f.alive = false;
  EXPECT_EQ(f.exchange(0, R"({"type":"ping"})"
                          "\n"),
            "{\"alive\":false}\n");
  ::close(silent);
}

// A server may take its connections on a thread the caller gives it: a
// client that connected before the loop ran waits in the backlog and is
// answered, and stopServing() hands the thread back.
TEST(DaemonServerTest, ServingOnTheCallersThreadAnswersAndStopsOnRequest) {
  DaemonServerFixture f;
  ASSERT_TRUE(f.server->listen());
  const int early = testing::connectTo(f.socketPath);
  ASSERT_GE(early, 0);
  const std::string ping = R"({"type":"ping"})"
                           "\n";
  ::send(early, ping.data(), ping.size(), MSG_NOSIGNAL);
  ::shutdown(early, SHUT_WR);
  std::thread caller([&] { f.server->serveOnThisThread(); });
  EXPECT_EQ(testing::readToEnd(early), "{\"alive\":true}\n");
  EXPECT_EQ(f.exchange(0, ping), "{\"alive\":true}\n");
  f.server->stopServing();
  caller.join();
  ::close(early);
}

// Connects as many clients as arrive at once: each is accepted when the loop
// wakes, and a ping after them is answered.
TEST(DaemonServerTest, ABurstOfSilentClientsIsAcceptedAndAPingStillAnswered) {
  DaemonServerFixture f;
  ASSERT_TRUE(f.server->start());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, f.socketPath.c_str(), f.socketPath.size() + 1);
  std::vector<int> silent;
  int refused = 0;
  for (int i = 0; i < 64; ++i) {
    // Non-blocking and not retried: a full queue shows as EAGAIN here.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
      ++refused;
      ::close(fd);
    } else {
      silent.push_back(fd);
    }
  }
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(f.exchange(0, R"({"type":"ping"})"
                          "\n"),
            "{\"alive\":true}\n");
  for (const int fd : silent) {
    ::close(fd);
  }
}

// However its connections end (answered and read, answered and left
// unread, silent), a server let go has closed each of its own once: a
// client's write then finds no reader, and every client's own socket is
// still open.
TEST(DaemonServerTest, AServerLetGoHasClosedEachOfItsConnectionsOnce) {
  std::vector<files::Descriptor> clients;
  {
    DaemonServerFixture f;
    ASSERT_TRUE(f.server->start());
    const std::string ping = R"({"type":"ping"})"
                             "\n";
    EXPECT_EQ(f.exchange(0, ping), "{\"alive\":true}\n");
    for (int i = 0; i < 3; ++i) {
      files::Descriptor unread(testing::connectTo(f.socketPath));
      ::send(unread.get(), ping.data(), ping.size(), MSG_NOSIGNAL);
      pollfd replied{unread.get(), POLLIN, 0};
      ASSERT_EQ(::poll(&replied, 1, 30000), 1);
      clients.push_back(std::move(unread));
      clients.emplace_back(testing::connectTo(f.socketPath));
    }
  }
  for (const auto &client : clients) {
    ASSERT_NE(::fcntl(client.get(), F_GETFD), -1);
  }
  // The last handler to let go of the server may still be ending it. Not
  // waiting: a reader left open would fill its buffer.
  EXPECT_TRUE(testing::waitFor(30, [&] {
    return std::all_of(clients.begin(), clients.end(), [](const files::Descriptor &client) {
      return ::send(client.get(), "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == EPIPE;
    });
  }));
}

// A pipe the accept loop watches beside the socket; counts the wakes it is
// told of, one byte read each.
struct PipeChannel : PolledChannel {
  testing::PipeEnds ends = testing::openPipe();
  std::atomic<int> readySeen{0};
  PipeChannel() { EXPECT_TRUE(ends.read.valid()); }
  void watch(std::vector<pollfd> &fds) override { fds.push_back({ends.read.get(), POLLIN, 0}); }
  void ready(std::span<const pollfd> fds) override {
    char byte = 0;
    if (fds.size() == 1 && (fds[0].revents & POLLIN) != 0 &&
        ::read(ends.read.get(), &byte, 1) == 1) {
      ++readySeen;
    }
  }
  // A byte for the loop to find.
  bool wake() const { return ::write(ends.write.get(), "x", 1) == 1; }
};

// A server's options with `channel` watched beside its socket.
DaemonServer::Options watching(std::shared_ptr<PipeChannel> channel) {
  DaemonServer::Options options;
  options.alsoWatched = {std::move(channel)};
  return options;
}

// A channel the accept loop watches beside the socket, so it needs no thread
// of its own: told each time its descriptor is ready, while the socket is
// served as before.
TEST(DaemonServerTest, TheAcceptLoopWatchesAChannelBesideTheSocket) {
  auto channel = std::make_shared<PipeChannel>();
  DaemonServerFixture f(watching(channel));
  ASSERT_TRUE(f.server->start());
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(channel->wake());
    testing::waitFor(5, [&] { return channel->readySeen >= i; });
    EXPECT_EQ(channel->readySeen, i);
    EXPECT_EQ(f.exchange(teamPeer, "{\"type\":\"ping\"}\n"), "{\"alive\":true}\n");
  }
}

// Each of several channels beside the socket is told of its own descriptors
// alone, whichever of them is ready.
TEST(DaemonServerTest, EachChannelBesideTheSocketIsToldOfItsOwnDescriptors) {
  const auto first = std::make_shared<PipeChannel>();
  const auto second = std::make_shared<PipeChannel>();
  DaemonServer::Options options;
  options.alsoWatched = {first, second};
  DaemonServerFixture f(options);
  ASSERT_TRUE(f.server->start());
  struct Step {
    std::shared_ptr<PipeChannel> woken;
    int firstSeen;
    int secondSeen;
  };
  for (const auto &step : {Step{second, 0, 1}, Step{first, 1, 1}, Step{second, 1, 2}}) {
    ASSERT_TRUE(step.woken->wake());
    testing::waitFor(5, [&] {
      return first->readySeen + second->readySeen == step.firstSeen + step.secondSeen;
    });
    EXPECT_EQ(first->readySeen, step.firstSeen);
    EXPECT_EQ(second->readySeen, step.secondSeen);
  }
  EXPECT_EQ(f.exchange(teamPeer, "{\"type\":\"ping\"}\n"), "{\"alive\":true}\n");
}

// Connections that keep coming, each made as the last is taken, never hold
// the loop in accepting: the channel beside the socket is still told it is
// ready, and a request still answered.
TEST(DaemonServerTest, AConnectionFloodHoldsTheWatchedChannelUpForNoLonger) {
  auto channel = std::make_shared<PipeChannel>();
  // Made before the server, so they outlive its accept thread, which reads
  // them until the server is gone.
  std::atomic<bool> flooding{true};
  std::atomic<bool> floodBegun{false};
  DaemonServerFixture f(watching(channel));
  const std::string path = f.socketPath;
  const auto connectAndDrop = [path] { files::Descriptor(testing::connectTo(path)).close(); };
  f.credentials->onPeerOf = [&flooding, &floodBegun, connectAndDrop] {
    if (!flooding) {
      return;
    }
    floodBegun = true;
    connectAndDrop();
  };
  ASSERT_TRUE(f.server->start());
  connectAndDrop();
  ASSERT_TRUE(testing::waitFor(5, [&] { return floodBegun.load(); }));
  ASSERT_TRUE(channel->wake());
  EXPECT_TRUE(testing::waitFor(5, [&] { return channel->readySeen > 0; }));
  flooding = false;
  EXPECT_EQ(f.exchange(teamPeer, "{\"type\":\"ping\"}\n"), "{\"alive\":true}\n");
}

// The socket could not be opened (here a folder holds its path): the
// channel watched beside it is still served, until the serving is stopped.
TEST(DaemonServerTest, AChannelBesideASocketThatDidNotOpenIsStillServed) {
  auto channel = std::make_shared<PipeChannel>();
  DaemonServerFixture f(watching(channel));
  ASSERT_TRUE(std::filesystem::create_directory(f.socketPath));
  ASSERT_FALSE(f.server->listen());
  std::thread serving([&f] { f.server->serveOnThisThread(); });
  ASSERT_TRUE(channel->wake());
  EXPECT_TRUE(testing::waitFor(5, [&] { return channel->readySeen > 0; }));
  f.server->stopServing();
  serving.join();
}

} // namespace
} // namespace qm
