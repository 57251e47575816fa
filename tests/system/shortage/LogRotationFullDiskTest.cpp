// The daemon's log on a one-partition machine whose small file system (its
// /var/log as well) an ordinary user (uid 1001) fills, every block and inode,
// just as the log comes to its rotation: the log file is there at every
// look and never ends inside a line, the rotated file ends whole and came no
// earlier than its size, and the file begun once the disk has room again
// carries the daemon's start-up and health lines over and says how many
// lines were lost.

#include "base/time/TimeFormat.h"
#include "daemon/core/LogPump.h"
#include "support/FakeBackend.h"
#include "support/InstalledSystem.h"
#include "support/SandboxedTest.h"
#include "support/UserFilledDisk.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qm {
namespace {

namespace fs = std::filesystem;
namespace installed = testing::installed;
using installed::daemonUnit;
using installed::filterState;
using installed::logs;
using installed::mainPid;
using nlohmann::json;
using testing::readText;
using testing::runCommand;
using testing::waitFor;

constexpr const char *innerVariable = "QM_LOG_ROTATION_FULL_DISK_TEST_INNER";
const std::string &logPath = installed::daemonLog;
const std::string rotatedPath = logPath + ".1";
// Short of the threshold by less than a page, which the file already has:
// the daemon's first lines of its next start fill it, and the line that
// would cross comes with no room left.
constexpr std::uint64_t filledTo = LogPump::rotationThreshold - 1000;

bool endsWithNewline(const std::string &path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in || in.tellg() <= 0) {
    return false;
  }
  in.seekg(-1, std::ios::end);
  return in.get() == '\n';
}

std::vector<std::string> linesOf(const std::string &path) {
  std::vector<std::string> lines;
  std::istringstream in(readText(path).value_or(""));
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// Whole, stamped lines only: "[2026-...Z] ...".
std::string firstBrokenLine(const std::string &path) {
  for (const std::string &line : linesOf(path)) {
    if (line.size() < 27 || line[0] != '[' || line[24] != 'Z' || line[25] != ']') {
      return line.substr(0, 80);
    }
  }
  return {};
}

// Lines of the log up to `path`'s size, each whole and stamped.
void fillLogTo(const std::string &path, std::uint64_t size) {
  const std::uint64_t now = fs::exists(path) ? fs::file_size(path) : 0;
  ASSERT_LT(now + 200, size);
  std::ofstream out(path, std::ios::binary | std::ios::app);
  const std::string stamp = "[2026-01-01T00:00:00.000Z] filler ";
  std::uint64_t left = size - now;
  while (left > 0) {
    const std::uint64_t length = left >= 200 ? 100 : left;
    out << stamp << std::string(length - stamp.size() - 1, 'f') << '\n';
    left -= length;
  }
}

class LogRotationFullDiskTest : public testing::InstalledOnSmallDisk {};

TEST_F(LogRotationFullDiskTest, ARotationOnAFullDiskKeepsTheLogWholeAndItsLinesCarriedOver) {
  if (!installedInside(innerVariable, {.withLogs = true})) {
    return;
  }
  ASSERT_TRUE(waitFor(30, [] { return fs::exists(filterState); })) << logs();

  // The daemon stops while its log is brought near the threshold; the user
  // fills the disk; the state file refuses the daemon's writes, so health
  // lines come however much room the daemon keeps for its state.
  ASSERT_EQ(runCommand({"systemctl", "disable", "--now", "--", daemonUnit}).exitStatus, 0);
  ASSERT_TRUE(waitFor(20, [] { return mainPid(daemonUnit).empty(); }));
  fillLogTo(logPath, filledTo);
  fs::remove(rotatedPath);
  testing::UserFilledDisk disk;
  ASSERT_TRUE(disk.waitFull(60)) << "the user took no room";
  ASSERT_EQ(runCommand({"chattr", "+i", filterState}).exitStatus, 0);
  const std::string startedAt =
      "[" +
      timefmt::formatLogStamp(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count()) +
      "]";
  ASSERT_EQ(runCommand({"systemctl", "enable", "--now", "--", daemonUnit}).exitStatus, 0);
  ASSERT_TRUE(waitFor(20, [] { return !mainPid(daemonUnit).empty(); }));

  // Through 25 s of the full disk, the log is there and whole at each look.
  std::vector<std::string> failures;
  for (int second = 1; second <= 25; ++second) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (!fs::exists(logPath)) {
      failures.push_back("second " + std::to_string(second) + ": no log file");
    } else if (!endsWithNewline(logPath)) {
      failures.push_back("second " + std::to_string(second) + ": the log ends inside a line");
    }
  }
  EXPECT_TRUE(testing::UserFilledDisk::isFull()) << "the disk was not held full throughout";
  disk.release();

  // With room again, the rotation comes with the next lines that would cross.
  EXPECT_TRUE(waitFor(60,
                      [] {
                        return fs::exists(rotatedPath) &&
                               readText(logPath).value_or("").find(LogPump::rotationMarker) !=
                                   std::string::npos;
                      }))
      << "no rotation once the disk had room\n"
      << logs();
  runCommand({"chattr", "-i", filterState});
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures) << "\n" << logs();

  // The rotated file: whole lines, ended whole, rotated no earlier than
  // its size said (and written on past it while no new file could be made).
  ASSERT_TRUE(fs::exists(rotatedPath));
  EXPECT_TRUE(endsWithNewline(rotatedPath));
  EXPECT_EQ(firstBrokenLine(rotatedPath), "");
  EXPECT_GE(fs::file_size(rotatedPath), filledTo);

  // The new file: the marker, then this start's lines and its health lines,
  // written on the full disk or not, each with the stamp of its writing
  // (since the start, before the marker's); the lines lost were counted in
  // one file or the other.
  const auto lines = linesOf(logPath);
  EXPECT_EQ(firstBrokenLine(logPath), "");
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.front().find(LogPump::rotationMarker), std::string::npos) << logs();
  const std::string markerStamp = lines.front().substr(0, 26);
  bool startup = false;
  bool health = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string stamp = lines[i].substr(0, 26);
    if (stamp < startedAt || stamp >= markerStamp) {
      continue;
    }
    const bool healthLine = lines[i].substr(27).starts_with("ENFORCEMENT-HEALTH");
    startup = startup || !healthLine;
    health = health || healthLine;
  }
  EXPECT_TRUE(startup) << "the start-up lines were not carried over\n" << logs();
  EXPECT_TRUE(health) << "the health lines were not carried over\n" << logs();
  const std::string lost = " lines could not be written (No space left on device)";
  EXPECT_TRUE(readText(logPath).value_or("").find(lost) != std::string::npos ||
              readText(rotatedPath).value_or("").find(lost) != std::string::npos)
      << "the lost lines were not counted\n"
      << logs();
}

} // namespace
} // namespace qm
