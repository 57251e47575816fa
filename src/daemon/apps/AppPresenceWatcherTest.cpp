/*
 * Tests the watcher on two levels. With a fake file watch and a manually run executor, the tests
 * set directory identities, fire events and count both the callbacks and the watches armed, so the
 * order of posting and handling is under their control. The last test repeats deletion and
 * replacement with real folders, inotify and a real queue, and waits for events with a time limit.
 */
#include "daemon/apps/AppPresenceWatcher.h"

#include "base/dispatch/ManualExecutor.h"
#include "daemon/removal/RemovalTestDir.h"
#include "platform/fakes/FakeFileWatch.h"
#include "platform/linux/InotifyFileWatch.h"
#include "support/Inbox.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace qm {
namespace {

using Events = platform::FileWatch::Events;
using platform::FileWatch;

// A last known bundle adds its parent folder only if that is new: /home/ann/Applications is
// already listed, "/Corvanta.app" has no parent below the root, and /media is excluded.
TEST(AppPresenceWatcherTest, PathsAreTheAppsPossibleFoldersOnceEach) {
  const std::vector<RemovalUser> users = {{"ann", 1000, "/home/ann"}, {"bob", 1001, "/home/bob"}};
  struct Case {
    std::optional<std::string> lastKnown;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {std::nullopt, {"/r/Applications", "/r/home/ann/Applications", "/r/home/bob/Applications"}},
      {"/home/ann/Applications/Corvanta.app",
       {"/r/Applications", "/r/home/ann/Applications", "/r/home/bob/Applications"}},
      {"/opt/apps/Corvanta.app",
       {"/r/Applications", "/r/home/ann/Applications", "/r/home/bob/Applications", "/r/opt/apps"}},
      {"/Corvanta.app",
       {"/r/Applications", "/r/home/ann/Applications", "/r/home/bob/Applications"}},
      {"/media/stick/Corvanta.app",
       {"/r/Applications", "/r/home/ann/Applications", "/r/home/bob/Applications"}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(AppPresenceWatcher::paths("/r", users, c.lastKnown), c.paths)
        << c.lastKnown.value_or("none");
  }
}

// Fired events stay in the executor until it runs. `fire` delivers at once, while tests of late
// events call `fireDirectory` themselves and choose when to run the queue.
struct FakeWatchHarness {
  dispatch::ManualExecutor executor;
  std::shared_ptr<dispatch::SerialQueue> queue = executor.makeSerialQueue("presence");
  std::shared_ptr<fakes::FakeFileWatch> files = std::make_shared<fakes::FakeFileWatch>();
  std::shared_ptr<AppPresenceWatcher> watcher = AppPresenceWatcher::create(files);
  int events = 0;

  void watch(const std::vector<std::string> &paths) {
    watcher->watch(paths, queue, [this] { ++events; });
  }
  void fire(const std::string &path, Events what) {
    files->fireDirectory(path, what);
    executor.runUntilIdle();
  }
};

TEST(AppPresenceWatcherTest, WatchesWhatExistsAndReArmsWhenTheFolderIsReplaced) {
  FakeWatchHarness h;
  // The pair is the directory's identity; giving a path another pair stands for replacing the
  // folder.
  h.files->directories["/Applications"] = {1, 10};
  h.files->directories["/home/ann/Applications"] = {1, 20};
  h.watch({"/Applications", "/home/ann/Applications", "/missing"});
  EXPECT_EQ(h.watcher->watchedPaths(),
            (std::vector<std::string>{"/Applications", "/home/ann/Applications"}));
  EXPECT_EQ(h.files->directoryWatchesSet, 2);

  // Entries changing: an event, the same watch.
  h.fire("/Applications", FileWatch::entriesChanged);
  EXPECT_EQ(h.events, 1);
  EXPECT_EQ(h.files->directoryWatchesSet, 2);

  // Lost events or an ended watch re-arm on whatever stands at the path now.
  for (const Events rearm : {FileWatch::overflowed, FileWatch::ignored, FileWatch::deleted,
                             FileWatch::moved, FileWatch::unmounted}) {
    // The identity stays the same in this loop, so each extra watch shows that the old one was
    // dropped before `ensure` compared identities.
    const int before = h.files->directoryWatchesSet;
    h.fire("/Applications", rearm);
    EXPECT_EQ(h.files->directoryWatchesSet, before + 1) << rearm;
  }
  // One event for the changed entries and one for each of the five re-arming kinds.
  EXPECT_EQ(h.events, 6);
  EXPECT_EQ(h.files->liveDirectoryWatches(),
            (std::vector<std::string>{"/Applications", "/home/ann/Applications"}));

  // Deleted for good: the watch ends, and the event still counts.
  h.files->directories.erase("/home/ann/Applications");
  h.fire("/home/ann/Applications", FileWatch::deleted);
  EXPECT_EQ(h.events, 7);
  EXPECT_EQ(h.watcher->watchedPaths(), std::vector<std::string>{"/Applications"});

  // A folder created later is watched from the next `watch` on; an unchanged
  // folder keeps its watch, and one left out of the list loses it.
  h.files->directories["/missing"] = {1, 30};
  h.watch({"/missing", "/Applications"});
  EXPECT_EQ(h.watcher->watchedPaths(), (std::vector<std::string>{"/Applications", "/missing"}));
  // Two initial watches, five re-arms and now /missing make eight; /Applications was kept and adds
  // none.
  EXPECT_EQ(h.files->directoryWatchesSet, 8);
  // Same path, new identity: the next `watch` must replace the watch, which makes nine.
  h.files->directories["/missing"] = {1, 31};
  h.watch({"/missing"});
  EXPECT_EQ(h.files->directoryWatchesSet, 9);
  EXPECT_EQ(h.files->liveDirectoryWatches(), std::vector<std::string>{"/missing"});

  h.watcher->stop();
  EXPECT_TRUE(h.files->liveDirectoryWatches().empty());
  h.fire("/missing", FileWatch::entriesChanged);
  EXPECT_EQ(h.events, 7);
}

TEST(AppPresenceWatcherTest, EventsOfAnEndedWatchOrWatcherAreDropped) {
  FakeWatchHarness h;
  h.files->directories["/Applications"] = {1, 10};
  h.watch({"/Applications"});
  // An event posted before the watch was replaced arrives after it.
  h.files->fireDirectory("/Applications", FileWatch::entriesChanged);
  // The new identity forces a replacement while the first event is still queued. That event
  // carries the old serial, so `handle` ignores it.
  h.files->directories["/Applications"] = {1, 11};
  h.watch({"/Applications"});
  h.executor.runUntilIdle();
  EXPECT_EQ(h.events, 0);

  h.files->fireDirectory("/Applications", FileWatch::entriesChanged);
  // Destroyed with an event still queued: the posted block finds its weak reference expired and
  // does nothing.
  h.watcher.reset();
  h.executor.runUntilIdle();
  EXPECT_EQ(h.events, 0);
}

TEST(AppPresenceWatcherTest, DeletingAndRecreatingTheAppFolderOverInotify) {
  RemovalTestDir root;
  const std::string applications = root.at("Applications");
  std::filesystem::create_directories(applications + "/Corvanta.app");
  auto queue = dispatch::SerialQueue::create("presence-test");
  auto watcher = AppPresenceWatcher::create(std::make_shared<platform::InotifyFileWatch>());
  fakes::Inbox<int> events;
  // Called on the queue because the watcher has no lock and its events are handled there.
  queue->sync([&] { watcher->watch({applications}, queue, [&] { events.push(1); }); });

  std::filesystem::remove(applications + "/Corvanta.app");
  ASSERT_TRUE(events.waitFor(1, std::chrono::seconds(5)));

  // The folder is replaced while the queue is busy: the watch moves to the
  // new folder once the event is handled.
  std::size_t seen = events.size();
  // Holding the queue keeps the event of the rename from being handled before the new folder
  // exists. Handled in between, it would find no directory, and the path would stay unwatched.
  queue->sync([&] {
    std::filesystem::rename(applications, root.at("Old"));
    std::filesystem::create_directory(applications);
  });
  ASSERT_TRUE(events.waitFor(seen + 1, std::chrono::seconds(5)));
  queue->sync([&] {}); // every posted event handled

  // Counted anew after the queue has drained, so that only an event from the new folder can
  // satisfy the last wait.
  seen = events.size();
  std::filesystem::create_directory(applications + "/Corvanta.app");
  EXPECT_TRUE(events.waitFor(seen + 1, std::chrono::seconds(5)));
  // Ends the watcher on its own queue and before the locals go: `events` is declared last and
  // destroyed first, yet the callback refers to it.
  queue->sync([&] { watcher.reset(); });
}

} // namespace
} // namespace qm
