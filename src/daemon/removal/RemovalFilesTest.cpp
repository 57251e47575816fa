/*
 * Checks the removal lock and the file operations built on it against real files in a test folder.
 * LockClock replaces time and stat for the lock, so a wait of a whole second passes at once and a
 * replaced lock file can be simulated; holdLock plays the competing holder. The save test joins
 * the two, and the remaining tests compare results and contents for existing files, links and
 * folders.
 */
#include "daemon/removal/RemovalFiles.h"

#include "base/files/Descriptor.h"
#include "daemon/removal/RemovalMarker.h"
#include "daemon/removal/RemovalTestDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <unistd.h>

namespace qm {
namespace {

namespace fs = std::filesystem;

// Virtual time for the lock's retries: sleeping advances it.
struct LockClock {
  double now = 0;
  int sleeps = 0;
  int statCalls = 0;
  int replacedStats = 0; // this many stats report another file

  RemovalLock::Env env() {
    // The three functions capture this, so the LockClock must outlive the Env and must not be
    // moved while it is in use.
    return {[this] { return now; },
            [this](double seconds) {
              now += seconds;
              ++sleeps;
            },
            [this](const std::string &path, struct stat *info) {
              const int result = ::stat(path.c_str(), info);
              // A changed inode number makes the open lock file look like a different file from
              // the one at the path. With replacedStats at 2, the first two calls report another
              // file and the third tells the truth.
              if (statCalls++ < replacedStats) {
                info->st_ino += 1;
              }
              return result;
            }};
  }
};

// A holder of the lock through its own open file description.
files::Descriptor holdLock(const std::string &path) {
  files::Descriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  // flock belongs to the open file description, so this lock blocks a taker even within the same
  // process, until the returned descriptor is closed.
  EXPECT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
  return fd;
}

TEST(RemovalFilesTest, LockRetriesEveryFifthOfASecondUntilItsDeadline) {
  RemovalTestDir dir;
  const std::string lockPath = dir.at("state.removal.lock");
  files::Descriptor other = holdLock(lockPath);
  LockClock clock;
  EXPECT_FALSE(RemovalLock::take(lockPath, 1.0, clock.env()));
  // Five sleeps of 0.2 s bring the virtual clock from 0 to the 1.0 s deadline.
  EXPECT_EQ(clock.sleeps, 5);
  EXPECT_DOUBLE_EQ(clock.now, 1.0);

  other.reset();
  LockClock free;
  auto held = RemovalLock::take(lockPath, 1.0, free.env());
  EXPECT_TRUE(held);
  EXPECT_EQ(free.sleeps, 0);
  // Held: another taker gives up at its own deadline.
  LockClock second;
  EXPECT_FALSE(RemovalLock::take(lockPath, 0.1, second.env()));
  EXPECT_EQ(second.sleeps, 1);
}

TEST(RemovalFilesTest, LockOnAReplacedFileIsDroppedAndTakenAgain) {
  RemovalTestDir dir;
  LockClock clock;
  clock.replacedStats = 2;
  // Two mismatches cost two sleeps, which leaves room within the 1.0 s deadline for the third
  // attempt to succeed.
  EXPECT_TRUE(RemovalLock::take(dir.at("lock"), 1.0, clock.env()));
  EXPECT_EQ(clock.sleeps, 2);
}

// A link or a folder at the lock's path holds no removal: it is replaced by
// a lock file of the taker's own, taken at once, and what the link named is
// left as it was.
TEST(RemovalFilesTest, LockReplacesALinkOrAFolderAndTakesItAtOnce) {
  RemovalTestDir dir;
  fs::create_directory(dir.at("folder"));
  const std::string target = dir.write("target", "kept");
  fs::create_symlink(target, dir.at("link"));
  for (const char *name : {"folder", "link"}) {
    LockClock clock;
    EXPECT_TRUE(RemovalLock::take(dir.at(name), 1.0, clock.env())) << name;
    EXPECT_EQ(clock.sleeps, 0) << name;
    // symlink_status looks at the entry itself; status would follow a surviving link to its
    // regular target and pass.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.at(name)))) << name;
  }
  EXPECT_EQ(RemovalTestDir::read(target), "kept");
}

TEST(RemovalFilesTest, SaveRewritesUnderTheLockOrDefers) {
  RemovalTestDir dir;
  const std::string marker = dir.write("state.removing", "{}");
  const RemovalFiles::LockSettings lock{dir.at("state.removal.lock"), 1.0,
                                        RemovalLock::Env::real()};
  std::vector<std::string> lines;
  const auto log = [&lines](std::string_view line) { lines.emplace_back(line); };
  auto doc = RemovalMarkerDoc::newDocument(DaemonMode::prod, {1}, 5);
  EXPECT_TRUE(RemovalFiles::save(doc, marker, lock, log));
  EXPECT_EQ(RemovalTestDir::read(marker), doc.serialised());
  EXPECT_TRUE(lines.empty());

  files::Descriptor other = holdLock(lock.lockPath);
  LockClock clock;
  doc.setCheckpoint("flagSet", 6);
  EXPECT_FALSE(RemovalFiles::save(doc, marker, {lock.lockPath, 1.0, clock.env()}, log));
  // Released so that the next save gets past the lock and fails for the missing marker instead.
  other.reset();
  EXPECT_EQ(clock.sleeps, 5);

  fs::remove(marker);
  // The replacement needs a file to replace: a marker taken away in the meantime stays away.
  EXPECT_FALSE(RemovalFiles::save(doc, marker, lock, log));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "write of " + marker + " deferred: the removal lock is busy; retried next tick",
                "write of " + marker +
                    " FAILED (moved by an installer, or a disk fault); retried next tick"}));
}

TEST(RemovalFilesTest, CreateExclusiveNeverTouchesAnExistingFile) {
  RemovalTestDir dir;
  const std::string path = dir.at("state.removing");
  EXPECT_TRUE(RemovalFiles::createExclusive("first", path));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(RemovalFiles::createExclusive("second", path));
  EXPECT_EQ(RemovalTestDir::read(path), "first");

  fs::create_symlink(dir.write("target", "t"), dir.at("link"));
  EXPECT_FALSE(RemovalFiles::createExclusive("x", dir.at("link")));
  EXPECT_EQ(RemovalTestDir::read(dir.at("target")), "t");
}

TEST(RemovalFilesTest, EmptyFlagIsCreatedOrKeptDurably) {
  RemovalTestDir dir;
  const std::string kept = dir.write("state/kept", "content");
  fs::create_symlink(kept, dir.at("state/link"));
  const struct {
    std::string path;
    std::int32_t error;
    std::optional<std::string> content;
  } cases[] = {
      {dir.at("state/new"), 0, ""},
      {kept, 0, "content"},
      {dir.at("missing/parent/flag"), 0, ""},
      {dir.at("state/link"), ELOOP, std::nullopt},
  };
  // The link case expects ELOOP, which open gives for O_NOFOLLOW on a link; that its target kept
  // its content is checked after the loop.
  for (const auto &c : cases) {
    EXPECT_EQ(RemovalFiles::writeEmptyConfirmedReportingErrno(c.path), c.error) << c.path;
    if (c.content) {
      EXPECT_EQ(RemovalTestDir::read(c.path), *c.content) << c.path;
    }
  }
  EXPECT_EQ(RemovalTestDir::read(kept), "content");
}

TEST(RemovalFilesTest, HandoverPathsListsRegularHandoverFilesInOrder) {
  RemovalTestDir dir;
  for (const char *name : {"removal-handover.json", "removal-handover.1.json",
                           "removal-handover.json.tmp", "other.json", "state.json"}) {
    dir.write(name, "{}");
  }
  fs::create_directory(dir.at("removal-handover-x.json"));
  fs::create_symlink(dir.at("other.json"), dir.at("removal-handover-link.json"));
  // In plain string order ".1.json" comes before ".json", since '1' sorts below 'j'. The .tmp file
  // fails the suffix test, and the folder and the link fail the regular-file test despite their
  // matching names.
  EXPECT_EQ(RemovalFiles::handoverPaths(dir.path()),
            (std::vector<std::string>{dir.at("removal-handover.1.json"),
                                      dir.at("removal-handover.json")}));
  EXPECT_TRUE(RemovalFiles::handoverPaths(dir.at("absent")).empty());
}

} // namespace
} // namespace qm
