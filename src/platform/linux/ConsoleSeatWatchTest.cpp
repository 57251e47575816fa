#include "platform/linux/ConsoleSeatWatch.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace qm::platform {
namespace {

namespace fs = std::filesystem;

// The seat is read again whenever seat0's file or its session's file changes
// (renamed in, rewritten in place at the same size, removed), and not while
// neither has; a file changed too lately to be told apart is read each time.
TEST(ConsoleSeatWatchTest, ReadsAgainOnlyWhenTheSeatsFilesChange) {
  char pattern[] = "/tmp/qm-seatwatch-XXXXXX";
  const std::string root = ::mkdtemp(pattern);
  fs::create_directories(root + "/seats");
  fs::create_directories(root + "/sessions");
  // Written as long ago, each write a second after the one before: its time
  // tells any later change, as a settled file's does.
  time_t writtenAt = ::time(nullptr) - 60;
  const auto writeOld = [&root, &writtenAt](const std::string &name, const std::string &text) {
    std::ofstream(root + "/" + name) << text;
    ++writtenAt;
    const timespec past[2] = {{writtenAt, 0}, {writtenAt, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root + "/" + name).c_str(), past, 0), 0);
  };
  const auto users = std::make_shared<const LinuxUsers>(root);
  int reads = 0;
  ConsoleSeatWatch watch(root, [&] {
    ++reads;
    return users->seatSession();
  });

  writeOld("sessions/2", "UID=1000\nCLASS=user\n");
  writeOld("sessions/3", "UID=1002\nCLASS=user\n");
  writeOld("seats/seat0", "ACTIVE=2\n");
  const struct Step {
    const char *change; // a file and its new text, or none
    const char *text;
    std::optional<std::uint32_t> uid;
    int reads;
  } steps[] = {
      {nullptr, nullptr, 1000u, 1},
      {nullptr, nullptr, 1000u, 1},
      {"seats/seat0", "ACTIVE=3\n", 1002u, 2}, // the same size, in place
      {nullptr, nullptr, 1002u, 2},
      {"sessions/3", "UID=1003\nCLASS=user\n", 1003u, 3},
      {"sessions/3", "UID=1003\nCLASS=greeter\n", std::nullopt, 4},
      {nullptr, nullptr, std::nullopt, 4},
  };
  for (const Step &step : steps) {
    if (step.change != nullptr) {
      writeOld(step.change, step.text);
    }
    EXPECT_EQ(watch.consoleUid(), step.uid) << (step.change ? step.text : "unchanged");
    EXPECT_EQ(reads, step.reads) << (step.change ? step.text : "unchanged");
  }

  // Renamed into place, as logind writes it, just now: read until settled.
  std::ofstream(root + "/seats/.seat0.new") << "ACTIVE=2\n";
  fs::rename(root + "/seats/.seat0.new", root + "/seats/seat0");
  EXPECT_EQ(watch.consoleUid(), 1000u);
  EXPECT_EQ(watch.consoleUid(), 1000u);
  EXPECT_EQ(reads, 6);

  fs::remove(root + "/seats/seat0");
  EXPECT_EQ(watch.consoleUid(), std::nullopt);
  EXPECT_EQ(reads, 7);
  fs::remove_all(root);
}

} // namespace
} // namespace qm::platform
