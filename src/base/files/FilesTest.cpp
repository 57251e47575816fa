/*
 * Runs the file helpers against a real directory made anew under /tmp for each test: atomic
 * replacement, exclusive creation, bounded reads, moving aside and locking. The tests judge by
 * what is left on disk, meaning contents, modes and file types. Several also compare the whole
 * directory listing, so a forgotten temporary fails them even when the target file is right.
 */
#include "base/files/AtomicFile.h"
#include "base/files/Descriptor.h"
#include "base/files/FileLock.h"
#include "base/files/MoveAside.h"

#include <cerrno>
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm::files {
namespace {

class FilesTest : public ::testing::Test {
protected:
  void SetUp() override {
    char pattern[] = "/tmp/qm-files-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // Goes one level deep: what unlink refuses is tried as an empty directory. A test that fills a
    // subdirectory has to empty it itself, or the directory stays behind.
    for (const auto &name : entries()) {
      std::string path = dir_ + "/" + name;
      if (::unlink(path.c_str()) != 0) {
        ::rmdir(path.c_str());
      }
    }
    ::rmdir(dir_.c_str());
  }

  std::string path(const std::string &name) const { return dir_ + "/" + name; }

  std::set<std::string> entries() const {
    std::set<std::string> names;
    DIR *handle = ::opendir(dir_.c_str());
    while (dirent *entry = ::readdir(handle)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") {
        names.insert(name);
      }
    }
    ::closedir(handle);
    return names;
  }

  // Uses lstat, so a link would report its own mode and not its target's. The mask drops the file
  // type bits and keeps the permission, set-id and sticky bits.
  static mode_t modeOf(const std::string &path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
  }

  std::string dir_;
};

TEST_F(FilesTest, AtomicWriteSetsExactModeWhateverTheUmask) {
  struct Case {
    mode_t umask;
    mode_t mode;
  };
  // The pair 077 with 0644 is the telling one: a plain open would leave 0644 & ~077 = 0600, so the
  // mode has to be set apart from the umask. The umask belongs to the whole process, so it is put
  // back after each write.
  for (auto c : {Case{022, 0600}, Case{077, 0644}, Case{0, 0600}, Case{0, 0644}}) {
    mode_t previous = ::umask(c.umask);
    ASSERT_TRUE(atomicWrite(path("state.json"), "{}", c.mode));
    ::umask(previous);
    EXPECT_EQ(modeOf(path("state.json")), c.mode);
  }
  EXPECT_EQ(entries(), std::set<std::string>{"state.json"});
}

TEST_F(FilesTest, AtomicWriteReplacesAndLeavesNoTemporaries) {
  ASSERT_TRUE(atomicWrite(path("a"), "first", 0600));
  ASSERT_TRUE(atomicWriteDurable(path("a"), "second", 0600));
  EXPECT_EQ(readFile(path("a"), 100), "second");
  ASSERT_TRUE(atomicWrite(path("empty"), "", 0600));
  EXPECT_EQ(readFile(path("empty"), 100), "");
  EXPECT_EQ(entries(), (std::set<std::string>{"a", "empty"}));
}

TEST_F(FilesTest, AtomicWriteFailureLeavesNothingBehind) {
  // The temporary is made beside the target, so with no parent directory the write fails before
  // any file exists.
  Status missingDir = atomicWrite(path("nope/a"), "x", 0600);
  EXPECT_FALSE(missingDir);
  EXPECT_FALSE(missingDir.message().empty());

  // The rename fails when the target is a non-empty directory: the
  // temporary must go and the directory must stay.
  ASSERT_EQ(::mkdir(path("d").c_str(), 0700), 0);
  ASSERT_TRUE(atomicWrite(path("d/inner"), "x", 0600));
  EXPECT_FALSE(atomicWrite(path("d"), "x", 0600));
  EXPECT_EQ(entries(), std::set<std::string>{"d"});
  ::unlink(path("d/inner").c_str());
}

// A file written as its bytes are made: the runs land in order, and a maker
// that fails halfway leaves the previous file and no temporary.
TEST_F(FilesTest, StreamedAtomicWriteTakesRunsInOrderAndAThrowKeepsTheOldFile) {
  ASSERT_TRUE(atomicWriteDurable(
      path("a"),
      [](const WriteRun &write) {
        // The empty run in the middle must neither end the file nor add to it: "fir", "", "st" and
        // "\n" join to "first\n".
        for (const char *run : {"fir", "", "st", "\n"}) {
          write(run);
        }
      },
      0600));
  EXPECT_EQ(readFile(path("a"), 100), "first\n");
  EXPECT_EQ(modeOf(path("a")), 0600u);
  // The exception has to reach the caller, not turn into a failed Status. By then "second" has
  // been handed over, so the old content survives only because the target is not renamed over
  // until the producer has finished.
  EXPECT_THROW(atomicWriteDurable(
                   path("a"),
                   [](const WriteRun &write) {
                     write("second");
                     throw std::runtime_error("made halfway");
                   },
                   0600),
               std::runtime_error);
  EXPECT_EQ(readFile(path("a"), 100), "first\n");
  EXPECT_EQ(entries(), std::set<std::string>{"a"});
}

TEST_F(FilesTest, AtomicWriteReplacesASymlinkInsteadOfFollowingIt) {
  ASSERT_TRUE(atomicWrite(path("target"), "keep", 0644));
  ASSERT_EQ(::symlink(path("target").c_str(), path("link").c_str()), 0);
  ASSERT_TRUE(atomicWrite(path("link"), "new", 0600));
  // A rename replaces the name itself, so the link goes and the file it pointed to keeps its
  // content.
  EXPECT_EQ(readFile(path("target"), 100), "keep");
  EXPECT_TRUE(S_ISREG([&] {
    struct stat info {};
    ::lstat(path("link").c_str(), &info);
    return info.st_mode;
  }()));
}

TEST_F(FilesTest, WriteNewFileNeverTouchesWhatIsThere) {
  ASSERT_TRUE(writeNewFile(path("fresh"), "data", 0600));
  EXPECT_EQ(modeOf(path("fresh")), 0600u);
  EXPECT_FALSE(writeNewFile(path("fresh"), "other", 0600));
  EXPECT_EQ(readFile(path("fresh"), 100), "data");

  // A symlink planted at the name is refused, not followed.
  ASSERT_EQ(::symlink(path("victim").c_str(), path("planted").c_str()), 0);
  EXPECT_FALSE(writeNewFile(path("planted"), "evil", 0600));
  // The link dangles, so an open that followed it would have created "victim".
  EXPECT_FALSE(exists(path("victim")));
}

TEST_F(FilesTest, ReadFileHonoursTheBound) {
  ASSERT_TRUE(atomicWrite(path("f"), "12345", 0600));
  // The bound is inclusive: five bytes pass with a limit of 5, while a limit of 4 gives nullopt
  // and not the first four bytes.
  EXPECT_EQ(readFile(path("f"), 5), "12345");
  EXPECT_EQ(readFile(path("f"), 4), std::nullopt);
  EXPECT_EQ(readFile(path("missing"), 100), std::nullopt);
  EXPECT_EQ(readFile(dir_, 100), std::nullopt);
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  EXPECT_EQ(readFile(path("fifo"), 100), std::nullopt); // and does not block
  EXPECT_TRUE(exists(path("f")));
  EXPECT_FALSE(exists(path("missing")));

  // Why a read failed, for callers that tell "absent" from "unreadable".
  ASSERT_EQ(::symlink(path("f").c_str(), path("link").c_str()), 0);
  const std::pair<std::string, int> reasons[] = {
      {path("missing"), ENOENT}, {path("f"), EFBIG},    {dir_, EINVAL},
      {path("fifo"), EINVAL},    {path("link"), ELOOP},
  };
  for (const auto &[file, expected] : reasons) {
    int error = 0;
    // The limit of 4 makes the five-byte "f" fail with EFBIG. The link to that same file reports
    // ELOOP because it is refused at the open, before any size counts.
    EXPECT_EQ(readFile(file, 4, Links::refuse, &error), std::nullopt) << file;
    EXPECT_EQ(error, expected) << file;
  }
}

TEST_F(FilesTest, MoveAsideNeverReplaces) {
  const std::string pid = std::to_string(::getpid());
  // The expected name is the path, the label, the given time and this process's id. With the same
  // time and process throughout, the later calls collide and must take the suffixes .1 and .2.
  const std::string first = path("rec.json.corrupt.1700000000." + pid);

  ASSERT_TRUE(atomicWrite(path("rec.json"), "one", 0600));
  EXPECT_EQ(moveAside(path("rec.json"), "corrupt", 1700000000), first);
  ASSERT_TRUE(atomicWrite(path("rec.json"), "two", 0600));
  EXPECT_EQ(moveAside(path("rec.json"), "corrupt", 1700000000), first + ".1");
  ASSERT_TRUE(atomicWrite(path("rec.json"), "three", 0600));
  EXPECT_EQ(moveAside(path("rec.json"), "corrupt", 1700000000), first + ".2");

  EXPECT_FALSE(exists(path("rec.json")));
  EXPECT_EQ(readFile(first, 100), "one");
  EXPECT_EQ(readFile(first + ".1", 100), "two");
  EXPECT_EQ(readFile(first + ".2", 100), "three");
  // The earlier moves left nothing at the path, so there is no new name to return.
  EXPECT_EQ(moveAside(path("rec.json"), "corrupt", 1700000000), std::nullopt);
}

TEST_F(FilesTest, FileLockExcludes) {
  const std::string lockPath = path("lock");
  {
    auto held = FileLock::acquire(lockPath);
    ASSERT_TRUE(held);
    EXPECT_EQ(modeOf(lockPath), 0600u);
    // A flock belongs to the open file description, so a second open conflicts even within one
    // process and the test needs no child.
    EXPECT_FALSE(FileLock::tryAcquire(lockPath));
    EXPECT_FALSE(FileLock::tryAcquire(lockPath, FileLock::Mode::shared));
    int error = 0;
    EXPECT_FALSE(FileLock::tryAcquire(lockPath, FileLock::Mode::exclusive, 0600, &error));
    EXPECT_EQ(error, EWOULDBLOCK);
    FileLock moved = std::move(*held);
    // Destroys the moved-from lock, whose descriptor is empty, so nothing is closed and `moved`
    // still excludes others.
    held.reset();
    EXPECT_FALSE(FileLock::tryAcquire(lockPath)); // the move kept the lock
  }
  // Leaving the block destroyed `moved` and so released the exclusive lock.
  auto shared = FileLock::tryAcquire(lockPath, FileLock::Mode::shared);
  ASSERT_TRUE(shared);
  // This second shared lock is a temporary that ends with the statement, so the exclusive try
  // below is refused because of `shared` alone.
  EXPECT_TRUE(FileLock::tryAcquire(lockPath, FileLock::Mode::shared));
  EXPECT_FALSE(FileLock::tryAcquire(lockPath));
  shared.reset();
  EXPECT_TRUE(FileLock::tryAcquire(lockPath));

  // A link at the path is replaced, never followed.
  ASSERT_EQ(::symlink(path("elsewhere").c_str(), path("lock-link").c_str()), 0);
  EXPECT_TRUE(FileLock::tryAcquire(path("lock-link")));
  EXPECT_EQ(modeOf(path("lock-link")), 0600u);
  EXPECT_FALSE(exists(path("elsewhere")));
}

} // namespace
} // namespace qm::files
