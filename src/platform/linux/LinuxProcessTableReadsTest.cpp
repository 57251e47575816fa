#include "platform/linux/LinuxProcessTable.h"

#include "base/crypto/Sha256.h"
#include "base/files/Descriptor.h"
#include "platform/linux/LinuxProcessTableTestFixture.h"

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace qm::platform {
namespace {

namespace fs = std::filesystem;
using namespace processTesting;

// A running program's file cannot be written, so a change of its mode alone
// (a tight chmod loop) never keeps its content from being read.
TEST(LinuxProcessTableReadsTest, ARunningFileIsHashedWhileItsModeKeepsChanging) {
  LinuxProcessTable table;
  const fs::path directory = fs::temp_directory_path() / ("qm-chmod-" + std::to_string(::getpid()));
  fs::create_directories(directory);
  const std::string bytes = programBytes();
  const RunningFile file = writeProgramIn(directory, "app", bytes);
  Started child({(directory / "app").string(), "1000"});
  std::atomic<bool> stop = false;
  std::thread chmodLoop([&] {
    for (int turn = 0; !stop; ++turn) {
      ::chmod((directory / "app").c_str(), turn % 2 == 0 ? 0700 : 0755);
    }
  });
  int hashed = 0;
  for (int attempt = 0; attempt < 20; ++attempt) {
    hashed += table.runningFileSha256(child.pid(), file) == crypto::sha256Hex(bytes) ? 1 : 0;
  }
  stop = true;
  chmodLoop.join();
  EXPECT_EQ(hashed, 20);
  fs::remove_all(directory);
}

// What a scan saw of a running file can be a tick old: a touch since moves
// its times, not what it holds, and must not keep it from being read. What
// was read comes with the change time the file had as it was read.
TEST(LinuxProcessTableReadsTest, ARunningFileIsSampledWhateverItsTimesSayNow) {
  LinuxProcessTable table;
  const fs::path directory = fs::temp_directory_path() / ("qm-touch-" + std::to_string(::getpid()));
  fs::create_directories(directory);
  const std::string bytes = programBytes();
  const RunningFile seen = writeProgramIn(directory, "app", bytes);
  Started child({(directory / "app").string(), "1000"});
  const timespec later[2] = {{::time(nullptr) + 60, 0}, {::time(nullptr) + 60, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (directory / "app").c_str(), later, 0), 0);
  struct stat now {};
  ASSERT_EQ(::stat((directory / "app").c_str(), &now), 0);
  // Which pages are drawn is the caller's: here the first, read through the
  // open file at the offset asked for.
  const ProcessTable::SampleRead firstPage =
      [&](const RunningFile &, const ReadAt &readAt) -> std::optional<FileSample> {
    const auto page = readAt(0, 4096);
    if (!page || *page != bytes.substr(0, 4096)) {
      return std::nullopt;
    }
    return FileSample{{std::ssize(*page)}};
  };
  const auto read = table.readRunningFiles(
      child.pid(), {seen}, firstPage,
      [](const RunningFile &, const std::optional<FileSample> &) { return true; });
  ASSERT_EQ(read.size(), 1u);
  EXPECT_TRUE(read[0].sample);
  EXPECT_EQ(read[0].sha256, crypto::sha256Hex(bytes));
  EXPECT_EQ(read[0].ctimeNs,
            static_cast<std::int64_t>(now.st_ctim.tv_sec) * 1'000'000'000 + now.st_ctim.tv_nsec);
  // Nor does a change of its mode while it is read: only a write could
  // change what it holds, and a running program cannot be written.
  std::atomic<bool> stop = false;
  std::thread chmodLoop([&] {
    for (int turn = 0; !stop; ++turn) {
      ::chmod((directory / "app").c_str(), turn % 2 == 0 ? 0700 : 0755);
    }
  });
  int sampled = 0;
  for (int attempt = 0; attempt < 20; ++attempt) {
    sampled += table.readRunningFiles(child.pid(), {seen}, firstPage,
                                      [](const auto &, const auto &) { return false; })[0]
                       .sample
                   ? 1
                   : 0;
  }
  stop = true;
  chmodLoop.join();
  EXPECT_EQ(sampled, 20);
  // Another file of the same times is not it.
  RunningFile other = seen;
  other.ino += 1;
  EXPECT_FALSE(table
                   .readRunningFiles(child.pid(), {other}, firstPage,
                                     [](const auto &, const auto &) { return true; })[0]
                   .sample);
  fs::remove_all(directory);
}

} // namespace
} // namespace qm::platform
