// When path 2 looks at the disk: the watches on the app's folders, the scans
// they and expiring sightings schedule, and how those scans are spaced.
#include "daemon/apps/AppPresenceWatcher.h"
#include "daemon/removal/RemovalCoordinatorTestFixture.h"
#include "platform/fakes/FakeFileWatch.h"

namespace qm {
namespace {

constexpr const char *kInstalledApp = "/Applications/CorvantaDev.app/Contents/MacOS/quillmarch-app";

class RemovalPresenceScanTest : public testing::RemovalCoordinatorTest {
protected:
  RemovalPresenceScanTest() {
    fileWatch->directories["/Applications"] = {1, 10};
    fileWatch->directories["/opt/Tools"] = {1, 11};
    backend->queueAnswer = testing::FakeRemovalBackend::failure<RemovalQueueResponse>(400);
    auto withWatches = env();
    withWatches.peers = peers;
    withWatches.appPresence = [this](const std::optional<std::string> &) {
      ++diskScans;
      watchedWhenRead.push_back(!fileWatch->liveDirectoryWatches().empty());
      return presence;
    };
    withWatches.presenceWatcher = AppPresenceWatcher::create(fileWatch);
    withWatches.presenceWatchPaths = [](const std::optional<std::string> &bundlePath) {
      return AppPresenceWatcher::paths("", {}, bundlePath);
    };
    made = RemovalCoordinator::create(std::move(withWatches));
  }

  void sight(const std::string &executable) { peers->record({executable, wall}, "4242.1"); }
  // A batch of events on the folder, delivered on the coordinator's queue.
  void folderChanged(const std::string &folder) {
    fileWatch->fireDirectory(folder, platform::FileWatch::entriesChanged);
    executor.runUntilIdle();
  }
  void later(double seconds) {
    wall += seconds;
    elapsed += seconds;
    awake += seconds;
  }

  std::shared_ptr<fakes::FakeFileWatch> fileWatch = std::make_shared<fakes::FakeFileWatch>();
  std::shared_ptr<AppPeerSightings> peers = std::make_shared<AppPeerSightings>();
  int diskScans = 0;
  std::vector<bool> watchedWhenRead;
};

TEST_F(RemovalPresenceScanTest, WatchesFollowTheLastKnownBundleAndEndWithAMarker) {
  coordinator()->tick();
  EXPECT_EQ(fileWatch->liveDirectoryWatches(), std::vector<std::string>{"/Applications"});
  // Armed before the disk was read: a deletion in between still brings a scan.
  EXPECT_EQ(watchedWhenRead, std::vector<bool>{true});

  // The app runs from elsewhere: the next backstop step watches its folder too.
  later(RemovalCoordinator::kBackstopSeconds);
  sight("/opt/Tools/CorvantaDev.app/Contents/MacOS/quillmarch-app");
  coordinator()->tick();
  ASSERT_TRUE(engine->path2);
  EXPECT_EQ(engine->path2->lastKnownBundlePath, "/opt/Tools/CorvantaDev.app");
  EXPECT_EQ(fileWatch->liveDirectoryWatches(),
            (std::vector<std::string>{"/Applications", "/opt/Tools"}));

  // A removal under way: no more watches, and an event that was on its way
  // scans nothing.
  fileWatch->fireDirectory("/Applications", platform::FileWatch::entriesChanged);
  plantMarker();
  coordinator()->tick();
  EXPECT_TRUE(fileWatch->liveDirectoryWatches().empty());
  const int before = diskScans;
  executor.advance(5);
  EXPECT_EQ(diskScans, before);
}

TEST_F(RemovalPresenceScanTest, FolderEventsScanAtOnceButAtMostOnceASecond) {
  coordinator()->tick();
  ASSERT_EQ(diskScans, 1);

  folderChanged("/Applications");
  EXPECT_EQ(diskScans, 2) << "the first event scans at once";

  // Half a second later: held until a second after the last scan; a burst
  // of events while that scan waits adds none.
  executor.advance(0.5);
  folderChanged("/Applications");
  folderChanged("/Applications");
  EXPECT_EQ(diskScans, 2);
  executor.advance(0.49);
  EXPECT_EQ(diskScans, 2);
  executor.advance(0.02);
  EXPECT_EQ(diskScans, 3);
  executor.advance(5);
  EXPECT_EQ(diskScans, 3);
}

TEST_F(RemovalPresenceScanTest, AQuitAndDeletedAppIsDecidedJustAfterItsLastSightingExpires) {
  sight(kInstalledApp);
  coordinator()->tick();

  // Deleted while it still runs: the sighting masks the disk for 30 s.
  presence = AppPresence::absent;
  folderChanged("/Applications");
  EXPECT_TRUE(backend->queued.empty());

  // Another scan in between keeps the rescan where it was.
  executor.advance(5);
  folderChanged("/Applications");

  // It quits. The rescan just after the sighting expires starts the 10 s
  // grace, and the scan just after the grace finds the app gone: long before
  // the next backstop step would have looked.
  executor.advance(35.7);
  EXPECT_TRUE(backend->queued.empty());
  executor.advance(0.1);
  EXPECT_EQ(backend->queued, std::vector<std::string>{"app_missing"});
}

TEST_F(RemovalPresenceScanTest, AnAppRunningFromTheTrashDoesNotMaskTheDisk) {
  presence = AppPresence::absent;
  sight("/home/ada/.local/share/Trash/files/CorvantaDev.app/Contents/MacOS/quillmarch-app");
  coordinator()->tick();
  executor.advance(AppPresencePolicy::absenceGraceSeconds + 0.3);
  EXPECT_EQ(backend->queued, std::vector<std::string>{"app_missing"});
}

TEST_F(RemovalPresenceScanTest, TheBackstopLooksOnceAMinuteUnlessAReinstallCancelIsArmed) {
  struct Case {
    const char *name;
    std::optional<RemovalPendingState> pending;
    std::vector<int> scansAfterEachTick; // ticks 15 s apart
  };
  const std::vector<Case> cases = {
      {"nothing pending", std::nullopt, {1, 1, 1, 1, 2}},
      {"an in-app removal pending",
       RemovalPendingState{41, "in_app", std::nullopt, std::nullopt},
       {1, 1, 1, 1, 2}},
      {"a path-2 removal pending",
       RemovalPendingState{42, "app_missing", std::nullopt, std::nullopt},
       {1, 2, 3, 4, 5}},
  };
  for (const auto &one : cases) {
    auto coordinator = RemovalCoordinator::create([&] {
      auto withWatches = env();
      withWatches.appPresence = [this](const std::optional<std::string> &) {
        ++diskScans;
        return presence;
      };
      return withWatches;
    }());
    diskScans = 0;
    engine->pending = one.pending;
    std::vector<int> seen;
    for (std::size_t i = 0; i < one.scansAfterEachTick.size(); ++i) {
      coordinator->tick();
      seen.push_back(diskScans);
      later(RemovalCoordinator::kTickSeconds);
    }
    EXPECT_EQ(seen, one.scansAfterEachTick) << one.name;
  }
}

TEST_F(RemovalPresenceScanTest, AWallClockSetBackLetsTheNextBackstopLookAtOnce) {
  coordinator()->tick();
  wall -= 3600;
  coordinator()->tick();
  EXPECT_EQ(diskScans, 2);
  wall += 30;
  coordinator()->tick();
  EXPECT_EQ(diskScans, 2);
}

} // namespace
} // namespace qm
