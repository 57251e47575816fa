#include "platform/linux/FanotifyFileOpenWatch.h"

#include "base/files/Descriptor.h"
#include "platform/linux/ProcFile.h"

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

// A child that opens `path` (to read it) and waits for the test to end it.
pid_t openInChild(const fs::path &path, const int (&gate)[2]) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(gate[1]);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    char byte;
    (void)!::read(gate[0], &byte, 1);
    ::_exit(fd >= 0 ? 0 : 1);
  }
  return pid;
}

std::vector<FileOpened> openedWithin(FanotifyFileOpenWatch &watch, std::size_t count) {
  std::vector<FileOpened> all;
  for (int attempt = 0; attempt < 500 && all.size() < count; ++attempt) {
    const auto some = watch.takeOpened();
    all.insert(all.end(), some.begin(), some.end());
    if (all.size() < count) {
      ::usleep(2000);
    }
  }
  return all;
}

// The kernel tells who opened a watched file, with that process's start
// time, however it named it; other files, and the watcher's own opens, are
// not told. A file put in place of a watched one at its path is watched
// from the next call on.
TEST(FanotifyFileOpenWatchTest, TellsWhoOpensAWatchedFile) {
  std::vector<std::string> lines;
  FanotifyFileOpenWatch watch([&](std::string_view line) { lines.emplace_back(line); });
  if (!watch.watching()) {
    GTEST_SKIP() << (lines.empty() ? std::string("no fanotify") : lines.front());
  }
  const fs::path folder = fs::temp_directory_path() / ("qm-opens-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  std::ofstream(folder / "listed.py") << "listed\n";
  std::ofstream(folder / "other.py") << "other\n";
  fs::create_symlink(folder / "listed.py", folder / "link.py");
  watch.watch({(folder / "listed.py").string()});
  std::ifstream(folder / "listed.py").get();

  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  const files::Descriptor gateRead(gate[0]);
  files::Descriptor gateWrite(gate[1]);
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
  gateWrite.reset();
  for (const pid_t pid : {viaLink, other, again}) {
    ::waitpid(pid, nullptr, 0);
  }
  EXPECT_TRUE(watch.takeOpened().empty());
  fs::remove_all(folder);
}

// One call takes a bounded part of a long queue, whoever filled it, and
// leaves the rest to later calls: none is lost, each told once.
TEST(FanotifyFileOpenWatchTest, ALongQueueIsTakenInPartsLosingNone) {
  std::vector<std::string> lines;
  FanotifyFileOpenWatch watch([&](std::string_view line) { lines.emplace_back(line); });
  if (!watch.watching()) {
    GTEST_SKIP() << (lines.empty() ? std::string("no fanotify") : lines.front());
  }
  const fs::path folder = fs::temp_directory_path() / ("qm-parts-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  // One process's opens of one file merge: distinct files by distinct
  // processes, which stay while their opens are taken.
  constexpr int files = 64;
  constexpr int openers = 96;
  std::set<std::string> paths;
  for (int file = 0; file < files; ++file) {
    const fs::path path = folder / std::to_string(file);
    std::ofstream(path) << file;
    paths.insert(path.string());
  }
  watch.watch(paths);
  int gate[2];
  int opened[2];
  ASSERT_EQ(::pipe(gate), 0);
  ASSERT_EQ(::pipe(opened), 0);
  const files::Descriptor gateRead(gate[0]);
  files::Descriptor gateWrite(gate[1]);
  const files::Descriptor openedRead(opened[0]);
  files::Descriptor openedWrite(opened[1]);
  std::vector<pid_t> children;
  for (int child = 0; child < openers; ++child) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(gate[1]);
      for (const auto &path : paths) {
        ::close(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      }
      (void)!::write(opened[1], "o", 1);
      char byte;
      (void)!::read(gate[0], &byte, 1);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  openedWrite.reset();
  // Every child's opens are queued before the first call.
  for (int child = 0; child < openers; ++child) {
    char byte;
    ASSERT_EQ(::read(openedRead.get(), &byte, 1), 1);
  }
  constexpr std::size_t all = std::size_t{files} * openers;
  const auto first = watch.takeOpened();
  std::vector<FileOpened> taken = first;
  for (int attempt = 0; attempt < 100 && taken.size() < all; ++attempt) {
    const auto some = watch.takeOpened();
    taken.insert(taken.end(), some.begin(), some.end());
  }
  gateWrite.reset();
  for (const pid_t pid : children) {
    ::waitpid(pid, nullptr, 0);
  }
  EXPECT_FALSE(first.empty());
  EXPECT_LT(first.size(), all);
  EXPECT_EQ(taken.size(), all);
  EXPECT_EQ(watch.takeLost(), 0u);
  std::set<std::pair<std::int32_t, std::uint64_t>> once;
  for (const auto &one : taken) {
    once.emplace(one.pid, one.ino);
  }
  EXPECT_EQ(once.size(), all);
  fs::remove_all(folder);
}

// Every time the kernel's queue fills and opens are dropped is counted and
// handed on, and logged in at most a line a minute that tells how many.
TEST(FanotifyFileOpenWatchTest, EveryLossOfOpensIsCountedAndLoggedAtMostOnceAMinute) {
  std::vector<std::string> lines;
  double now = 1000;
  FanotifyFileOpenWatch watch([&](std::string_view line) { lines.emplace_back(line); },
                              [&] { return now; });
  if (!watch.watching()) {
    GTEST_SKIP() << (lines.empty() ? std::string("no fanotify") : lines.front());
  }
  const fs::path folder = fs::temp_directory_path() / ("qm-lost-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  // The kernel merges one process's opens of one file: as many files as it
  // keeps marks, opened by enough processes to fill the queue.
  constexpr int files = 4096;
  std::set<std::string> paths;
  for (int file = 0; file < files; ++file) {
    const fs::path path = folder / std::to_string(file);
    std::ofstream(path) << file;
    paths.insert(path.string());
  }
  watch.watch(paths);
  const auto queued = procfs::readSmall("/proc/sys/fs/fanotify/max_queued_events");
  const int openers = (queued ? std::stoi(*queued) : 16384) / files + 2;
  const auto flood = [&] {
    std::vector<pid_t> children;
    for (int child = 0; child < openers; ++child) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        for (const auto &path : paths) {
          ::close(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        }
        ::_exit(0);
      }
      children.push_back(pid);
    }
    for (const pid_t pid : children) {
      ::waitpid(pid, nullptr, 0);
    }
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
  fs::remove_all(folder);
}

} // namespace
} // namespace qm::platform
