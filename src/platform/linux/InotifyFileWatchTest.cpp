/*
 * Runs real inotify watches on temporary directories, from a first entry to the directory's
 * deletion, and also with threads refused and with the queue overflowing. Callbacks push into an
 * inbox from the watch's thread while the test thread waits on it. Whatever a callback captures is
 * declared before the watch, so the watch is destroyed, and its thread joined, while those objects
 * still exist.
 */
#include "platform/linux/InotifyFileWatch.h"

#include "base/dispatch/RefusedThreadStarts.h"
#include "support/Inbox.h"

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct TempFolder {
  // In memory where the machine has it: the overflow test makes many entries.
  TempFolder() {
    const std::string base =
        fs::is_directory("/dev/shm") && ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = base + "/qm-filewatch-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so it needs the string's own writable
    // buffer.
    path = ::mkdtemp(pattern.data());
  }
  ~TempFolder() { fs::remove_all(path); }
  fs::path path;
};

// Waits until a batch holding all of `wanted` has arrived.
bool waitForEvents(const fakes::Inbox<FileWatch::Events> &inbox, FileWatch::Events wanted) {
  // Waits for one more batch each round and ORs everything received so far, because the kernel's
  // events may be split: `deleted` can come in one batch and `ignored` in the next. The five
  // seconds apply to each batch, not to the whole wait.
  for (std::size_t count = 1;; ++count) {
    if (!inbox.waitFor(count, 5s)) {
      return false;
    }
    FileWatch::Events seen = 0;
    for (const auto events : inbox.items()) {
      seen |= events;
    }
    if ((seen & wanted) == wanted) {
      return true;
    }
  }
}

TEST(InotifyFileWatchTest, EventMasksMapToThePortsEvents) {
  struct Case {
    std::uint32_t mask;
    FileWatch::Events events;
  };
  // Covers several bits folding into one event, two bits giving two events, and a bit with no
  // counterpart giving 0.
  const Case cases[] = {
      {IN_CREATE, FileWatch::entriesChanged},
      {IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO, FileWatch::entriesChanged},
      {IN_DELETE_SELF | IN_IGNORED, FileWatch::deleted | FileWatch::ignored},
      {IN_MOVE_SELF, FileWatch::moved},
      {IN_UNMOUNT, FileWatch::unmounted},
      {IN_Q_OVERFLOW, FileWatch::overflowed},
      {IN_ACCESS, 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(InotifyFileWatch::eventsOf(c.mask), c.events) << c.mask;
  }
}

TEST(InotifyFileWatchTest, OneDirectoryReportsEntriesItsOwnEndAndItsIdentity) {
  TempFolder root;
  const fs::path watched = root.path / "Applications";
  fs::create_directory(watched);
  fs::create_directory_symlink(watched, root.path / "link");
  std::ofstream(root.path / "file") << "x";
  InotifyFileWatch inotify;

  struct stat info {};
  ASSERT_EQ(::stat(watched.c_str(), &info), 0);
  const FileWatch::FileIdentity identity{info.st_dev, info.st_ino};
  EXPECT_EQ(inotify.directoryIdentity(watched), identity);
  // The link resolves to the directory behind it, while a plain file and a missing path have no
  // identity.
  EXPECT_EQ(inotify.directoryIdentity(root.path / "link"), identity);
  EXPECT_EQ(inotify.directoryIdentity(root.path / "file"), std::nullopt);
  EXPECT_EQ(inotify.directoryIdentity(root.path / "missing"), std::nullopt);
  EXPECT_FALSE(inotify.watchDirectory(root.path / "file", [](FileWatch::Events) {}));
  EXPECT_FALSE(inotify.watchDirectory(root.path / "missing", [](FileWatch::Events) {}));

  fakes::Inbox<FileWatch::Events> inbox;
  auto watch = inotify.watchDirectory(watched, [&](FileWatch::Events e) { inbox.push(e); });
  ASSERT_TRUE(watch);
  EXPECT_EQ(watch->identity, identity);

  fs::create_directory(watched / "Corvanta.app");
  EXPECT_TRUE(waitForEvents(inbox, FileWatch::entriesChanged));
  // The watch follows the directory and not its path, so the removal under the new name below is
  // still reported.
  fs::rename(watched, root.path / "Moved");
  EXPECT_TRUE(waitForEvents(inbox, FileWatch::moved));
  fs::remove_all(root.path / "Moved");
  EXPECT_TRUE(waitForEvents(inbox, FileWatch::deleted | FileWatch::ignored));
}

// The process's inotify instances: other threads of the test program may open
// and close descriptors of their own meanwhile.
std::size_t openWatches() {
  std::size_t count = 0;
  for (const auto &entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    // An entry may be gone by the time its link is read; the error code keeps that from throwing,
    // and the empty path counts as 0.
    count += fs::read_symlink(entry.path(), error).string() == "anon_inode:inotify" ? 1 : 0;
  }
  return count;
}

// A watch the machine has no thread for is no watch, and holds no
// descriptor: its owner's next check of the folder tries again.
TEST(InotifyFileWatchTest, AWatchRefusedItsThreadIsNoneAndHoldsNothing) {
  TempFolder root;
  InotifyFileWatch inotify;
  fakes::Inbox<FileWatch::Events> inbox;
  // Thread starts are refused from here until refuse(false) below.
  dispatch::testing::RefusedThreadStarts machine;
  const auto before = openWatches();
  EXPECT_FALSE(inotify.watchDirectory(root.path, [&](FileWatch::Events e) { inbox.push(e); }));
  EXPECT_FALSE(inotify.watchDirectories({root.path}, [] {}));
  // Both calls had opened an inotify descriptor before the thread was refused, so an equal count
  // shows that they closed it again.
  EXPECT_EQ(openWatches(), before);

  machine.refuse(false);
  auto watch = inotify.watchDirectory(root.path, [&](FileWatch::Events e) { inbox.push(e); });
  ASSERT_TRUE(watch);
  fs::create_directory(root.path / "new");
  EXPECT_TRUE(waitForEvents(inbox, FileWatch::entriesChanged));
}

TEST(InotifyFileWatchTest, AQueueThatOverflowsIsReported) {
  std::size_t limit = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  // The limit stays 0 when the file can't be read, and then the test is skipped too.
  if (limit == 0 || limit > 65536) {
    GTEST_SKIP() << "inotify queue limit " << limit << " is too large to fill here";
  }
  TempFolder root;
  InotifyFileWatch inotify;

  // The first batch holds the watch's thread until the queue has overflowed.
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  fakes::Inbox<FileWatch::Events> inbox;
  // Pushes before blocking, so the test can tell that the thread has stopped reading. Later
  // batches pass straight through, since `release` stays true.
  auto watch = inotify.watchDirectory(root.path, [&](FileWatch::Events events) {
    inbox.push(events);
    std::unique_lock lock(mutex);
    released.wait(lock, [&] { return release; });
  });
  ASSERT_TRUE(watch);
  fs::create_directory(root.path / "first");
  // Without this wait the thread could still be draining the queue during the renames, and it
  // might never fill.
  ASSERT_TRUE(inbox.waitFor(1, 5s));
  // Each rename queues two events.
  std::ofstream(root.path / "a");
  // With a limit of 16384 this makes 8193 renames and so 16386 events, just past the limit. The
  // file goes back and forth between two names, so neighbouring events differ and the kernel
  // doesn't merge them.
  for (std::size_t i = 0; i <= limit / 2; ++i) {
    fs::rename(root.path / (i % 2 == 0 ? "a" : "b"), root.path / (i % 2 == 0 ? "b" : "a"));
  }
  {
    // Set under the mutex, so the change can't fall between the callback's check and its wait,
    // which would lose the wakeup.
    std::lock_guard lock(mutex);
    release = true;
  }
  released.notify_all();
  EXPECT_TRUE(waitForEvents(inbox, FileWatch::overflowed));
}

} // namespace
} // namespace qm::platform
