#include "base/files/FileLock.h"
#include "base/files/FlockHolders.h"
#include "base/files/InstanceLock.h"
#include "base/files/OtherAccountFlockTesting.h"
#include "support/WaitFor.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <variant>
#include <vector>

namespace qm::files {
namespace {

namespace fs = std::filesystem;
using qm::testing::waitFor;

class FileLockTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qm-file-lock-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  std::string path(const std::string &name) const { return (dir_ / name).string(); }
  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir_)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  fs::path dir_;
};

struct stat lstatOf(const std::string &path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

// Whether the kernel's lock table shows a process waiting for a flock on
// `info`'s file: a wait that began, without a fixed sleep.
bool someoneWaitsOn(const struct stat &info) {
  std::ifstream file("/proc/locks");
  const std::string table{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  char inode[64];
  std::snprintf(inode, sizeof inode, "%02x:%02x:%llu", ::major(info.st_dev), ::minor(info.st_dev),
                static_cast<unsigned long long>(info.st_ino));
  for (std::size_t at = table.find("-> FLOCK"); at != std::string::npos;
       at = table.find("-> FLOCK", at + 1)) {
    if (table.substr(at, table.find('\n', at) - at).find(inode) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// What root or an older install may leave at a lock file's path before the
// program first starts: none of it stops the program for good, none is
// followed or read, and each is replaced by the owner's own file, locked.
TEST_F(FileLockTest, WhatWasPlantedAtTheLockPathIsReplacedByALockedFileOfItsOwn) {
  const std::string lockPath = path("planted.lock");
  const std::string target = path("elsewhere");
  const struct {
    const char *name;
    std::function<void()> plant;
    std::set<std::string> leftBeside; // besides the lock file
  } cases[] = {
      {"a wider file",
       [&] {
         std::ofstream(lockPath) << "x";
         ::chmod(lockPath.c_str(), 0644);
       },
       {}},
      {"a link to a file",
       [&] {
         std::ofstream(target) << "kept";
         ASSERT_EQ(::symlink(target.c_str(), lockPath.c_str()), 0);
       },
       {"elsewhere"}},
      {"a link to nothing", [&] { ASSERT_EQ(::symlink(target.c_str(), lockPath.c_str()), 0); }, {}},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(lockPath.c_str(), 0644), 0); }, {}},
      {"an empty folder", [&] { ASSERT_EQ(::mkdir(lockPath.c_str(), 0755), 0); }, {}},
      {"a socket",
       [&] {
         const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::snprintf(address.sun_path, sizeof address.sun_path, "%s", lockPath.c_str());
         ASSERT_EQ(::bind(socket, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
         ::close(socket);
       },
       {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool atStart : {false, true}) {
      SCOPED_TRACE(atStart ? "made right at start, then taken" : "taken");
      c.plant();
      if (atStart) {
        EXPECT_TRUE(secureExistingLockFile(lockPath, 0600));
        EXPECT_TRUE(S_ISREG(lstatOf(lockPath).st_mode));
      }
      auto held = FileLock::tryAcquire(lockPath);
      ASSERT_TRUE(held);
      const struct stat info = lstatOf(lockPath);
      EXPECT_TRUE(S_ISREG(info.st_mode));
      EXPECT_EQ(info.st_mode & 07777, 0600u);
      EXPECT_EQ(info.st_uid, ::geteuid());
      EXPECT_FALSE(FileLock::tryAcquire(lockPath)) << "the fresh file excludes";
      std::set<std::string> left = c.leftBeside;
      left.insert("planted.lock");
      EXPECT_EQ(entries(), left);
      if (!c.leftBeside.empty()) {
        EXPECT_EQ(fs::file_size(target), 4u) << "what the link named is untouched";
      }
      held.reset();
      fs::remove_all(dir_);
      fs::create_directory(dir_);
    }
  }
}

// A folder with something in it is moved aside, not emptied.
TEST_F(FileLockTest, AFolderWithEntriesAtTheLockPathIsMovedAsideWhole) {
  const std::string lockPath = path("folder.lock");
  ASSERT_TRUE(fs::create_directories(lockPath + "/inside"));
  auto held = FileLock::tryAcquire(lockPath);
  ASSERT_TRUE(held);
  EXPECT_TRUE(S_ISREG(lstatOf(lockPath).st_mode));
  int folders = 0;
  for (const auto &entry : fs::directory_iterator(dir_)) {
    folders += fs::is_directory(entry.path() / "inside") ? 1 : 0;
  }
  EXPECT_EQ(folders, 1);
}

// During an upgrade an older copy of the program still holds the lock file
// an older install made wider: a new copy finds it held and refuses (or,
// asked to wait, waits) instead of replacing it under the older one and
// running beside it. Once the older one lets go, the new one takes it and
// replaces it, and the older one started again is refused: one runs.
TEST_F(FileLockTest, AWiderFileAnOlderCopyHoldsIsLockedFirstSoOnlyOneCopyRuns) {
  const std::string lockPath = path("upgrade.lock");
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  // The older copy: another process of this account, with the lock file as
  // its install left it.
  const pid_t older = ::fork();
  ASSERT_GE(older, 0);
  if (older == 0) {
    // Ends when the test does, should it end early.
    ::close(ready[0]);
    ::close(release[1]);
    const int file = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ::fchmod(file, 0644);
    char byte = ::flock(file, LOCK_EX) == 0 ? 'y' : 'n';
    (void)!::write(ready[1], &byte, 1);
    (void)!::read(release[0], &byte, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  const struct stat old = lstatOf(lockPath);

  int error = 0;
  EXPECT_FALSE(FileLock::tryAcquire(lockPath, FileLock::Mode::exclusive, 0600, &error));
  EXPECT_EQ(error, EWOULDBLOCK);
  // Its few seconds of trying again pass at once.
  double now = 0;
  const InstanceLock::Env noWait{[&] { return now; }, [&](double seconds) { now += seconds; }};
  auto refused = InstanceLock::take(lockPath, {"program", "another copy"}, noWait);
  ASSERT_TRUE(std::holds_alternative<InstanceLock::Refusal>(refused));
  EXPECT_EQ(std::get<InstanceLock::Refusal>(refused).exitStatus, InstanceLock::runningStatus);
  // The start-up check leaves a held file to its next taker.
  EXPECT_TRUE(secureExistingLockFile(lockPath, 0600));
  struct stat still = lstatOf(lockPath);
  EXPECT_EQ(still.st_ino, old.st_ino);
  EXPECT_EQ(still.st_mode & 07777, 0644u);

  // A copy that waits waits on the older one's file, and takes its place
  // only once it is let go.
  std::optional<FileLock> waited;
  std::thread waiter([&] { waited = FileLock::acquire(lockPath); });
  EXPECT_TRUE(waitFor(30, [&] { return someoneWaitsOn(old); }));
  EXPECT_EQ(lstatOf(lockPath).st_ino, old.st_ino);
  ASSERT_EQ(::write(release[1], "x", 1), 1);
  waiter.join();
  int status = 0;
  ASSERT_EQ(::waitpid(older, &status, 0), older);
  ASSERT_TRUE(waited);
  const struct stat fresh = lstatOf(lockPath);
  EXPECT_NE(fresh.st_ino, old.st_ino);
  EXPECT_EQ(fresh.st_mode & 07777, 0600u);
  // The older copy started again, and another new one: both refused.
  EXPECT_FALSE(FileLock::tryAcquire(lockPath));
  refused = InstanceLock::take(lockPath, {"program", "another copy"}, noWait);
  EXPECT_TRUE(std::holds_alternative<InstanceLock::Refusal>(refused));
  waited.reset();
  EXPECT_EQ(entries(), std::set<std::string>{"upgrade.lock"});
  ::close(ready[0]);
  ::close(release[1]);
}

// Another account that can open a wider lock file and holds it is no copy
// of the program: it is passed over, not waited for, and holds only the
// file the path no longer names.
TEST_F(FileLockTest, AWiderFileHeldOnlyByAnotherAccountIsReplacedPastItsHolder) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "acting as another account needs root";
  }
  const std::string lockPath = path("wide.lock");
  { std::ofstream(lockPath) << ""; }
  ASSERT_EQ(::chmod(lockPath.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  const testing::OtherAccountFlock other(lockPath, true);
  ASSERT_TRUE(other.held());
  const struct stat old = lstatOf(lockPath);
  auto held = FileLock::tryAcquire(lockPath);
  EXPECT_TRUE(held);
  EXPECT_FALSE(FileLock::tryAcquire(lockPath)) << "the fresh file excludes";
  EXPECT_NE(lstatOf(lockPath).st_ino, old.st_ino);
  EXPECT_EQ(lstatOf(lockPath).st_mode & 07777, 0600u);
}

TEST(FlockHoldersTest, ReadsTheHoldersOfOneFileFromTheKernelsLockTable) {
  const dev_t device = ::makedev(0x08, 0x1f);
  const std::string table = "1: POSIX  ADVISORY  WRITE 10 08:1f:77 0 EOF\n"
                            "2: FLOCK  ADVISORY  WRITE 11 08:1f:77 0 EOF\n"
                            "2: -> FLOCK  ADVISORY  WRITE 12 08:1f:77 0 EOF\n"
                            "3: FLOCK  ADVISORY  READ 13 08:1f:78 0 EOF\n"
                            "4: FLOCK  ADVISORY  READ 14 08:1e:77 0 EOF\n"
                            "5: FLOCK  ADVISORY  READ -1 08:1f:77 0 EOF\n"
                            "6: OFDLCK ADVISORY  READ -1 08:1f:77 0 EOF\n"
                            "garbage\n";
  EXPECT_EQ(flockHolders(table, device, 77), (std::vector<pid_t>{11, 0}));
  EXPECT_EQ(flockHolders(table, device, 78), (std::vector<pid_t>{13}));
  EXPECT_EQ(flockHolders("", device, 77), std::vector<pid_t>{});
}

} // namespace
} // namespace qm::files
