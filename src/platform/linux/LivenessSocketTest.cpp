#include "platform/linux/LivenessSocket.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qm::platform {
namespace {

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

  // A daemon stand-in: a process of its own that listens and then waits.
  void startListener() {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    listener_ = ::fork();
    ASSERT_GE(listener_, 0);
    if (listener_ == 0) {
      const bool listening = livenessSocket::listenFor(path_).empty();
      const char answer = listening ? 'y' : 'n';
      (void)!::write(ready[1], &answer, 1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char answer = 0;
    ASSERT_EQ(::read(ready[0], &answer, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(answer, 'y');
  }
  void stopListener() {
    if (listener_ > 0) {
      ::kill(listener_, SIGKILL);
      ::waitpid(listener_, nullptr, 0);
      listener_ = -1;
    }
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

} // namespace
} // namespace qm::platform
