#include "platform/linux/FanotifyFileOpenWatch.h"

#include "base/files/Descriptor.h"
#include "platform/linux/ProcFile.h"
#include "support/WaitFor.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace qm::platform {
namespace {

namespace fs = std::filesystem;

// A pipe the openers wait on: they end once the test lets it go.
struct Gate {
  Gate() {
    int ends[2];
    if (::pipe(ends) == 0) {
      readEnd.reset(ends[0]);
      writeEnd.reset(ends[1]);
    }
  }
  void letGo() { writeEnd.reset(); }

  files::Descriptor readEnd;
  files::Descriptor writeEnd;
};

std::vector<FileOpened> openedWithin(FanotifyFileOpenWatch &watch, std::size_t count) {
  std::vector<FileOpened> all;
  qm::testing::waitFor(10, [&] {
    const auto some = watch.takeOpened();
    all.insert(all.end(), some.begin(), some.end());
    return all.size() >= count;
  });
  return all;
}

// A watch with a clock of the test's, and a folder of the test's own for
// the files it watches.
class FanotifyFileOpenWatchTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!watch.watching()) {
      const std::string why = lines.empty() ? std::string("no fanotify") : lines.front();
      // Only root may watch opens: as root, a watch that does not start is a
      // fault, not a machine without the feature.
      if (::geteuid() == 0) {
        FAIL() << "the open watch did not start as root: " << why;
      }
      GTEST_SKIP() << "watching opens (fanotify) needs root: " << why;
    }
    fs::remove_all(folder);
    fs::create_directories(folder);
  }
  void TearDown() override { fs::remove_all(folder); }

  // `count` files in the folder, each watched.
  std::set<std::string> watchedFiles(int count) {
    std::set<std::string> paths;
    for (int file = 0; file < count; ++file) {
      const fs::path path = folder / std::to_string(file);
      std::ofstream(path) << file;
      paths.insert(path.string());
    }
    watch.watch(paths);
    return paths;
  }

  std::vector<std::string> lines;
  double now = 1000;
  FanotifyFileOpenWatch watch{[this](std::string_view line) { lines.emplace_back(line); },
                              [this] { return now; }};
  const fs::path folder =
      fs::temp_directory_path() /
      ("qm-opens-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
       "-" + std::to_string(::getpid()));
};

// `openers` children, each opening every one of `paths` once; returned once
// every child's opens are queued. Each child stays until `gate` is let go,
// or ends at once without a gate. The kernel merges one process's opens of
// one file: distinct files by distinct processes.
std::vector<pid_t> openEachInChildren(const std::set<std::string> &paths, int openers,
                                      const Gate *gate = nullptr) {
  int opened[2];
  if (::pipe(opened) != 0) {
    return {};
  }
  const files::Descriptor openedRead(opened[0]);
  files::Descriptor openedWrite(opened[1]);
  std::vector<pid_t> children;
  for (int child = 0; child < openers; ++child) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (gate != nullptr) {
        ::close(gate->writeEnd.get());
      }
      for (const auto &path : paths) {
        ::close(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      }
      (void)!::write(opened[1], "o", 1);
      char byte;
      if (gate != nullptr) {
        (void)!::read(gate->readEnd.get(), &byte, 1);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  openedWrite.reset();
  char byte;
  for (std::size_t child = 0; child < children.size(); ++child) {
    if (::read(openedRead.get(), &byte, 1) != 1) {
      break;
    }
  }
  return children;
}

// A child that opens `path` (to read it), keeps it open and stays until
// `gate` is let go.
pid_t openInChild(const fs::path &path, const Gate &gate) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(gate.writeEnd.get());
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    char byte;
    (void)!::read(gate.readEnd.get(), &byte, 1);
    ::_exit(fd >= 0 ? 0 : 1);
  }
  return pid;
}

void waitForAll(const std::vector<pid_t> &children) {
  for (const pid_t pid : children) {
    ::waitpid(pid, nullptr, 0);
  }
}

// The kernel tells who opened a watched file, with that process's start
// time, however it named it; other files, and the watcher's own opens, are
// not told. A file put in place of a watched one at its path is watched
// from the next call on.
TEST_F(FanotifyFileOpenWatchTest, TellsWhoOpensAWatchedFile) {
  std::ofstream(folder / "listed.py") << "listed\n";
  std::ofstream(folder / "other.py") << "other\n";
  fs::create_symlink(folder / "listed.py", folder / "link.py");
  watch.watch({(folder / "listed.py").string()});
  std::ifstream(folder / "listed.py").get();

  Gate gate;
  ASSERT_TRUE(gate.writeEnd);
  const pid_t viaLink = openInChild(folder / "link.py", gate);
  const pid_t other = openInChild(folder / "other.py", gate);
  const auto opened = openedWithin(watch, 1);
  ASSERT_EQ(opened.size(), 1u);
  struct stat listed {};
  ASSERT_EQ(::stat((folder / "listed.py").c_str(), &listed), 0);
  EXPECT_EQ(opened[0].pid, viaLink);
  EXPECT_EQ(opened[0].uid, ::getuid());
  EXPECT_EQ(opened[0].dev, static_cast<std::uint64_t>(listed.st_dev));
  EXPECT_EQ(opened[0].ino, static_cast<std::uint64_t>(listed.st_ino));
  EXPECT_FALSE(opened[0].toRun);
  const auto stat = procfs::readSmall("/proc/" + std::to_string(viaLink) + "/stat");
  EXPECT_EQ(opened[0].startedAt, stat ? procfs::startTimeMicros(*stat) : std::nullopt);

  // Replaced at its path: the new file is the one watched.
  fs::remove(folder / "listed.py");
  std::ofstream(folder / "listed.py") << "listed again\n";
  watch.watch({(folder / "listed.py").string()});
  const pid_t again = openInChild(folder / "listed.py", gate);
  const auto reopened = openedWithin(watch, 1);
  ASSERT_EQ(reopened.size(), 1u);
  EXPECT_EQ(reopened[0].pid, again);

  // The gate closed lets the children end.
  gate.letGo();
  waitForAll({viaLink, other, again});
  EXPECT_TRUE(watch.takeOpened().empty());
}

// One call takes a bounded part of a long queue, whoever filled it, and
// leaves the rest to later calls: none is lost, each told once.
TEST_F(FanotifyFileOpenWatchTest, ALongQueueIsTakenInPartsLosingNone) {
  constexpr int files = 64;
  constexpr int openers = 96;
  const auto paths = watchedFiles(files);
  Gate gate;
  ASSERT_TRUE(gate.writeEnd);
  // The openers stay while their opens are taken.
  const auto children = openEachInChildren(paths, openers, &gate);
  ASSERT_EQ(children.size(), std::size_t{openers});
  constexpr std::size_t all = std::size_t{files} * openers;
  const auto first = watch.takeOpened();
  std::vector<FileOpened> taken = first;
  for (int attempt = 0; attempt < 100 && taken.size() < all; ++attempt) {
    const auto some = watch.takeOpened();
    taken.insert(taken.end(), some.begin(), some.end());
  }
  gate.letGo();
  waitForAll(children);
  EXPECT_FALSE(first.empty());
  EXPECT_LT(first.size(), all);
  EXPECT_EQ(taken.size(), all);
  EXPECT_EQ(watch.takeLost(), 0u);
  std::set<std::pair<std::int32_t, std::uint64_t>> once;
  for (const auto &one : taken) {
    once.emplace(one.pid, one.ino);
  }
  EXPECT_EQ(once.size(), all);
}

// Every time the kernel's queue fills and opens are dropped is counted and
// handed on, and logged in at most a line a minute that tells how many.
TEST_F(FanotifyFileOpenWatchTest, EveryLossOfOpensIsCountedAndLoggedAtMostOnceAMinute) {
  // As many files as the kernel keeps marks, opened by enough processes to
  // fill the queue.
  constexpr int files = 4096;
  const auto paths = watchedFiles(files);
  const auto queued = procfs::readSmall("/proc/sys/fs/fanotify/max_queued_events");
  const int openers = (queued ? std::stoi(*queued) : 16384) / files + 2;
  const auto flood = [&] {
    waitForAll(openEachInChildren(paths, openers));
    // Each call takes a part of the queue: enough calls take all of it.
    for (int take = 0; take < 64; ++take) {
      watch.takeOpened();
    }
  };
  flood();
  EXPECT_EQ(watch.takeLost(), 1u);
  EXPECT_EQ(watch.takeLost(), 0u);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("1 time(s) since the last such line (1 in all)"), std::string::npos)
      << lines[0];
  // Within the minute: counted and handed on, not logged.
  now += 30;
  flood();
  EXPECT_EQ(watch.takeLost(), 1u);
  EXPECT_EQ(lines.size(), 1u);
  // A minute after the last line, the next call logs what was counted.
  now += 31;
  watch.takeOpened();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("1 time(s) since the last such line (2 in all)"), std::string::npos)
      << lines[1];
  watch.takeOpened();
  EXPECT_EQ(lines.size(), 2u);
}

} // namespace
} // namespace qm::platform
