#include "platform/linux/LivenessSocket.h"

#include "base/files/Descriptor.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace qm::platform {
namespace {

using livenessSocket::Listener;

class LivenessSocketTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "liveness-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/daemon.liveness";
  }
  void TearDown() override {
    stopListener();
    std::filesystem::remove_all(dir_);
  }

  // One turn of the loop that watches the listener.
  static void serve(Listener &listener, int timeoutMs = 0) {
    std::vector<pollfd> fds;
    listener.watch(fds);
    if (::poll(fds.data(), fds.size(), timeoutMs) >= 0) {
      listener.ready(fds);
    }
  }

  // A daemon stand-in: a process of its own that listens and serves.
  void startListener() {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const files::Descriptor readyRead(ready[0]);
    files::Descriptor readyWrite(ready[1]);
    listener_ = ::fork();
    ASSERT_GE(listener_, 0);
    if (listener_ == 0) {
      auto made = Listener::listen(path_, nullptr, ::geteuid());
      const char answer = made.listener ? 'y' : 'n';
      (void)!::write(ready[1], &answer, 1);
      for (;;) {
        serve(*made.listener, -1);
      }
    }
    readyWrite.reset();
    char answer = 0;
    ASSERT_EQ(::read(readyRead.get(), &answer, 1), 1);
    ASSERT_EQ(answer, 'y');
  }
  void stopListener() {
    if (listener_ > 0) {
      ::kill(listener_, SIGKILL);
      ::waitpid(listener_, nullptr, 0);
      listener_ = -1;
    }
  }

  files::Descriptor connectRaw() const {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.data(), path_.size());
    files::Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket && ::connect(socket.get(), reinterpret_cast<const sockaddr *>(&address),
                            sizeof address) != 0) {
      return {};
    }
    return socket;
  }

  // A connection of a process of its own: the pipe gets 'c' once it is made
  // and 'e' when it ends.
  struct OtherProcess {
    pid_t pid = -1;
    // Closed once the process is gone.
    files::Descriptor words;
    ~OtherProcess() {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
    // Its connection still holds: no word for a moment.
    bool holds() const {
      pollfd said{words.get(), POLLIN, 0};
      return ::poll(&said, 1, 100) == 0;
    }
  };
  void connectFromAnotherProcess(OtherProcess &other) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    files::Descriptor readEnd(ends[0]);
    files::Descriptor writeEnd(ends[1]);
    other.pid = ::fork();
    ASSERT_GE(other.pid, 0);
    if (other.pid == 0) {
      // Only its own connection: none of the test's.
      for (int fd = 3; fd < 4096; ++fd) {
        if (fd != ends[1]) {
          ::close(fd);
        }
      }
      const auto connection = connectRaw();
      (void)!::write(ends[1], connection ? "c" : "n", 1);
      pollfd hangup{connection.get(), POLLIN, 0};
      ::poll(&hangup, 1, -1);
      (void)!::write(ends[1], "e", 1);
      ::_exit(0);
    }
    writeEnd.reset();
    other.words = std::move(readEnd);
    char first = 0;
    ASSERT_EQ(::read(other.words.get(), &first, 1), 1);
    ASSERT_EQ(first, 'c');
  }

  std::string dir_;
  std::string path_;
  pid_t listener_ = -1;
  double now_ = 100;
};

TEST_F(LivenessSocketTest, AliveWhileTheListenerLivesAndNotAfter) {
  livenessSocket::Probe probe(
      path_, [this] { return now_; }, ::geteuid());
  EXPECT_FALSE(probe.alive()) << "no daemon yet";
  startListener();
  struct stat info {};
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(probe.alive()) << "tried again before a second passed";
  now_ += 1;
  EXPECT_TRUE(probe.alive());
  EXPECT_TRUE(probe.alive()) << "the one connection holds";
  stopListener();
  EXPECT_FALSE(probe.alive()) << "the daemon's end drops the connection at once";
  // A new daemon replaces the stale socket and is found again.
  startListener();
  now_ += 1;
  EXPECT_TRUE(probe.alive());
}

TEST_F(LivenessSocketTest, AListenerOfAnotherUserIsNotTheDaemon) {
  startListener();
  livenessSocket::Probe probe(
      path_, [this] { return now_; }, ::geteuid() + 1);
  EXPECT_FALSE(probe.alive());
}

// However many connections were made and ended in its life, the listener
// holds none of them, keeps its descriptors, and the next filter finds it.
TEST_F(LivenessSocketTest, ConnectionsThatEndedNeverKeepTheNextOneOut) {
  const auto nullDescriptors = [] {
    std::set<int> found;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code error;
      if (std::filesystem::read_symlink(entry.path(), error) == "/dev/null") {
        found.insert(std::stoi(entry.path().filename().string()));
      }
    }
    return found;
  };
  const std::set<int> nullBefore = nullDescriptors();
  auto made = Listener::listen(path_, nullptr, ::geteuid());
  ASSERT_TRUE(made.listener) << made.failure;
  Listener &listener = *made.listener;
  EXPECT_EQ(listener.spare(), Listener::maxConnections);
  for (int i = 0; i < 10 * Listener::maxConnections; ++i) {
    {
      livenessSocket::Probe probe(
          path_, [this] { return now_; }, ::geteuid());
      ASSERT_TRUE(probe.alive()) << "connection " << i;
      serve(listener);
      EXPECT_EQ(listener.held(), 1);
    }
    serve(listener, 1000);
    ASSERT_EQ(listener.held(), 0) << "connection " << i << " held after its end";
  }
  EXPECT_EQ(listener.held() + listener.spare(), Listener::maxConnections);
  // The spares, however made, never pass to a program the daemon starts.
  for (const int fd : nullDescriptors()) {
    if (!nullBefore.contains(fd)) {
      EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "fd " << fd;
    }
  }
  livenessSocket::Probe probe(
      path_, [this] { return now_; }, ::geteuid());
  EXPECT_TRUE(probe.alive());
  serve(listener);
  EXPECT_TRUE(probe.alive()) << "held, not let go";
}

// One process holds at most what no other process needs: a newcomer takes a
// place back from it, and the descriptors never pass the bound.
TEST_F(LivenessSocketTest, OneProcessCannotTakeEveryPlace) {
  auto made = Listener::listen(path_, nullptr, ::geteuid());
  ASSERT_TRUE(made.listener) << made.failure;
  Listener &listener = *made.listener;
  std::vector<files::Descriptor> greedy;
  for (int i = 0; i < 2 * Listener::maxConnections; ++i) {
    greedy.push_back(connectRaw());
    serve(listener);
  }
  EXPECT_EQ(listener.held(), Listener::maxConnections);
  EXPECT_EQ(listener.spare(), 0);
  OtherProcess filter;
  connectFromAnotherProcess(filter);
  serve(listener, 1000);
  serve(listener);
  EXPECT_TRUE(filter.holds());
  EXPECT_EQ(listener.held(), Listener::maxConnections);
  greedy.clear();
  serve(listener, 1000);
  serve(listener);
  EXPECT_EQ(listener.held(), 1);
  EXPECT_EQ(listener.spare(), Listener::maxConnections - 1);
  EXPECT_TRUE(filter.holds());
}

// With every other descriptor of the process taken, a connection still gets
// one: a spare made at the start.
TEST_F(LivenessSocketTest, AConnectionIsHeldWithNoDescriptorLeftToTheProcess) {
  auto made = Listener::listen(path_, nullptr, ::geteuid());
  ASSERT_TRUE(made.listener) << made.failure;
  const files::Descriptor clientEnd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(clientEnd);
  const int client = clientEnd.get();
  // One turn while descriptors are to be had: the sanitizer's first check
  // of a virtual call needs one of its own, and would take the listener for
  // a freed object.
  serve(*made.listener);
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  std::vector<files::Descriptor> taken;
  for (int fd = ::dup(client); fd >= 0; fd = ::dup(client)) {
    taken.emplace_back(fd);
    if (taken.size() > 1'000'000) {
      break;
    }
  }
  ASSERT_EQ(errno, EMFILE);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path_.data(), path_.size());
  ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
  serve(*made.listener, 1000);
  const int held = made.listener->held();
  const int spare = made.listener->spare();
  taken.clear();
  EXPECT_EQ(held, 1);
  EXPECT_EQ(spare, Listener::maxConnections - 1);
  pollfd hangup{client, POLLIN, 0};
  EXPECT_EQ(::poll(&hangup, 1, 0), 0) << "the connection was let go";
}

TEST_F(LivenessSocketTest, AnotherAccountsConnectionIsLetGo) {
  auto made = Listener::listen(path_, nullptr, ::geteuid() + 1);
  ASSERT_TRUE(made.listener) << made.failure;
  const auto client = connectRaw();
  ASSERT_TRUE(client);
  serve(*made.listener, 1000);
  EXPECT_EQ(made.listener->held(), 0);
  EXPECT_EQ(made.listener->spare(), Listener::maxConnections);
  pollfd hangup{client.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&hangup, 1, 1000), 1);
}

} // namespace
} // namespace qm::platform
