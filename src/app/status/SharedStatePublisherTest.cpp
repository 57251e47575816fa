/*
 * Exercises the publisher on a hand-run queue and on a real serial queue, and the container writer
 * on the real file system. The two publisher tests swap the file for a lambda that records block
 * reasons, so a state is recognised by its reason alone. The container tests work in throwaway
 * homes and check folder modes, file contents and refusals. They call the writer directly, without
 * a queue, so its effect can be checked as soon as it returns.
 */
#include "app/status/SharedStatePublisher.h"
#include "base/dispatch/ManualExecutor.h"
#include "base/dispatch/SerialQueue.h"
#include "extension-support/AppGroupContainer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace qm {
namespace {

// The reason serves as the state's name. The recording writers dereference it, so a state
// published to them must have one.
SharedBlockState stateNamed(const std::string &reason) {
  SharedBlockState state;
  state.blockReason = reason;
  return state;
}

TEST(SharedStatePublisherTest, StatesPublishedDuringAWriteCoalesceToTheNewest) {
  dispatch::ManualExecutor executor;
  std::vector<std::string> written;
  std::shared_ptr<SharedStatePublisher> publisher;
  // Assigned apart from its declaration because the writer captures this variable by reference and
  // publishes through it again.
  publisher =
      SharedStatePublisher::create(executor.makeSerialQueue(SharedStatePublisher::kQueueName),
                                   [&](const SharedBlockState &state) {
                                     written.push_back(*state.blockReason);
                                     // Only the first write publishes more; if each one did, the
                                     // pass would always find a pending state and runUntilIdle
                                     // would not return.
                                     if (written.size() == 1) {
                                       // The main thread keeps publishing while this slow write
                                       // runs.
                                       publisher->publish(stateNamed("A"));
                                       publisher->publish(stateNamed("B"));
                                       // Each publish overwrites the single pending slot, and the
                                       // schedule flag is still set, so no second pass is queued.
                                       // When the writer returns, the running pass finds only C.
                                       publisher->publish(stateNamed("C"));
                                     }
                                   });
  publisher->publish(stateNamed("first"));
  // The pass is queued but the executor has not run it yet, so the flag is already up while
  // nothing is written.
  EXPECT_TRUE(publisher->writeScheduled());
  EXPECT_TRUE(written.empty()) << "publishing never writes on the caller's thread";
  executor.runUntilIdle();
  EXPECT_EQ(written, (std::vector<std::string>{"first", "C"}));
  EXPECT_FALSE(publisher->writeScheduled());

  // The earlier pass cleared the flag when it found nothing pending, so this publish has to queue
  // a new one. With the flag stuck, D would stay unwritten.
  publisher->publish(stateNamed("D"));
  executor.runUntilIdle();
  EXPECT_EQ(written.back(), "D");
  EXPECT_EQ(written.size(), 3u);
  EXPECT_FALSE(publisher->writeScheduled());
}

TEST(SharedStatePublisherTest, TheNewestStateIsAlwaysWrittenLastAcrossThreads) {
  std::mutex mutex;
  std::string lastWritten;
  auto publisher =
      SharedStatePublisher::create(dispatch::SerialQueue::create(SharedStatePublisher::kQueueName),
                                   [&](const SharedBlockState &state) {
                                     std::lock_guard lock(mutex);
                                     lastWritten = *state.blockReason;
                                   });
  // How many of these states get written depends on timing; only the last is certain to be.
  for (int i = 0; i < 2000; ++i) {
    publisher->publish(stateNamed(std::to_string(i)));
  }
  // The flag drops only when a pass finds nothing pending, which is after its last writer call has
  // returned. Once it reads false here, "1999" has been written.
  while (publisher->writeScheduled()) {
    std::this_thread::yield();
  }
  std::lock_guard lock(mutex);
  EXPECT_EQ(lastWritten, "1999");
}

// A temporary home, removed afterwards.
struct TempHome {
  std::string path;
  TempHome() {
    // mkdtemp replaces the X characters in place, so it needs a writable buffer.
    std::string pattern = ::testing::TempDir() + "home-XXXXXX";
    path = ::mkdtemp(pattern.data());
  }
  ~TempHome() { std::filesystem::remove_all(path); }
};

mode_t modeOf(const std::string &path) {
  // lstat describes the entry itself, so a symbolic link would not be reported with the mode of
  // its target. The mask drops the file type and keeps the permission and special bits.
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(AppGroupContainerTest, CreatedOwnerOnlyAndTheFileHoldsTheState) {
  TempHome home;
  auto writer = SharedStatePublisher::containerFileWriter(home.path, ::getuid());
  SharedBlockState state;
  state.shouldBlock = true;
  state.blockedDomains = {"example.com"};
  state.authToken = "tok";
  writer(state);

  const std::string container = AppGroupContainer::forHome(home.path);
  // The home starts out empty, so the parent folders are also made by this write and have to be
  // owner-only as well.
  EXPECT_EQ(modeOf(home.path + "/Library"), 0700u);
  EXPECT_EQ(modeOf(home.path + "/Library/Group Containers"), 0700u);
  EXPECT_EQ(modeOf(container), 0700u);
  const std::string file = container + "/block_state.json";
  EXPECT_EQ(modeOf(file), 0600u);
  std::ifstream in(file);
  std::stringstream bytes;
  bytes << in.rdbuf();
  EXPECT_EQ(SharedBlockState::decode(bytes.str()), state);

  // An existing container keeps its place; a second write replaces the file.
  state.shouldBlock = false;
  writer(state);
  EXPECT_EQ(SharedBlockState::read(container).shouldBlock, false);
}

TEST(AppGroupContainerTest, LinksForeignFoldersAndFilesAreRefused) {
  struct Case {
    const char *name;
    std::function<void(const std::string &home)> arrange;
  };
  const std::vector<Case> cases = {
      {"container is a link",
       [](const std::string &home) {
         std::filesystem::create_directories(home + "/Library/Group Containers");
         std::filesystem::create_directories(home + "/elsewhere");
         // The link's name is spelled out and must agree with the path forHome returns, or this
         // case would arrange an unrelated entry.
         std::filesystem::create_directory_symlink(
             home + "/elsewhere", home + "/Library/Group Containers/group.com.corvanta.shared");
       }},
      {"Library is a link",
       [](const std::string &home) {
         std::filesystem::create_directories(home + "/elsewhere");
         std::filesystem::create_directory_symlink(home + "/elsewhere", home + "/Library");
       }},
      {"container belongs to someone else",
       [](const std::string &home) {
         const std::string c = AppGroupContainer::forHome(home);
         std::filesystem::create_directories(c);
         // Giving a folder to another user takes root privileges; without them chown fails and the
         // test with it.
         ASSERT_EQ(::chown(c.c_str(), ::getuid() + 1, ::getgid()), 0);
       }},
      {"container is a file",
       [](const std::string &home) {
         std::filesystem::create_directories(home + "/Library/Group Containers");
         std::ofstream(AppGroupContainer::forHome(home)) << "x";
       }},
  };
  for (const auto &c : cases) {
    TempHome home;
    c.arrange(home.path);
    EXPECT_FALSE(AppGroupContainer::prepare(home.path, ::getuid())) << c.name;
    // The writer gets the same refused home and has to return without throwing, since dropping the
    // state is its normal answer.
    SharedStatePublisher::containerFileWriter(home.path, ::getuid())(SharedBlockState{});
    EXPECT_FALSE(std::filesystem::exists(home.path + "/elsewhere/block_state.json")) << c.name;
  }
  EXPECT_FALSE(AppGroupContainer::prepare("relative/home", ::getuid()));
}

} // namespace
} // namespace qm
