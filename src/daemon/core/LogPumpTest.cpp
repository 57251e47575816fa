#include "daemon/core/LogPump.h"

#include "base/files/SmallFileSystemTesting.h"
#include "platform/fakes/FakeClocks.h"
#include "platform/fakes/FakeLogFiles.h"
#include "platform/fakes/FakeUsers.h"
#include "platform/linux/LinuxLogFiles.h"
#include "platform/linux/LinuxUsers.h"
#include "support/TempDir.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace qm {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view stamp = "[2026-01-31T08:15:02.417Z] ";

// A pump over this machine's files and group database.
std::unique_ptr<LogPump> openOnThisMachine(const std::string &path,
                                           std::shared_ptr<const platform::Clocks> clocks) {
  return LogPump::open(path, std::move(clocks), std::make_shared<platform::LinuxLogFiles>(),
                       platform::LinuxUsers());
}

class LogPumpTest : public ::testing::Test {
protected:
  // Removed after every other member has ended.
  testing::TempDir temp_;

  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    dir_ = temp_.path().string();
    path_ = (dir_ / "daemon.log").string();
    clocks_->setWallNs(1'769'847'302'417'000'000);
  }

  std::unique_ptr<LogPump> openPump() {
    auto pump = openOnThisMachine(path_, clocks_);
    EXPECT_NE(pump, nullptr);
    return pump;
  }

  // Feeds `input` to the pump through a regular file, so every read but the
  // last returns a full chunk and splits land at predictable places.
  void pumpInput(LogPump &pump, const std::string &input) {
    const fs::path inputPath = dir_ / "input";
    std::ofstream(inputPath, std::ios::binary) << input;
    const int fd = ::open(inputPath.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    pump.pump(fd);
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the pump closes its input";
  }

  static std::string read(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The lines of the log with their stamps checked and removed.
  std::vector<std::string> loggedLines() {
    std::vector<std::string> lines;
    std::istringstream in(read(path_));
    for (std::string line; std::getline(in, line);) {
      EXPECT_TRUE(line.starts_with(stamp)) << line.substr(0, 40);
      lines.push_back(line.substr(stamp.size()));
    }
    return lines;
  }

  void makeFile(const fs::path &path, std::uintmax_t size) {
    std::ofstream(path, std::ios::binary) << "";
    fs::resize_file(path, size);
  }

  fs::path dir_;
  std::string path_;
  std::shared_ptr<platform::FakeClocks> clocks_ = std::make_shared<platform::FakeClocks>();
};

TEST_F(LogPumpTest, FramesAndStampsLines) {
  struct Case {
    std::string input;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"one\ntwo\n", {"one", "two"}},
      {"\n\n", {"", ""}},
      {"last without newline", {"last without newline"}},
      {"a\n\nb", {"a", "", "b"}},
      {"caf\xC3\xA9 \xFF ok \xE2\x82\n", {"caf\xC3\xA9 \xEF\xBF\xBD ok \xEF\xBF\xBD"}},
      {"\xED\xA0\x80\n", {"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}},
  };
  for (const Case &c : cases) {
    fs::remove(path_);
    auto pump = openPump();
    pumpInput(*pump, c.input);
    EXPECT_EQ(loggedLines(), c.lines) << '"' << c.input << '"';
  }
}

TEST_F(LogPumpTest, EmptyLineIsTheStampAndItsBlank) {
  auto pump = openPump();
  pump->emit("");
  EXPECT_EQ(read(path_), std::string(stamp) + "\n");
}

TEST_F(LogPumpTest, SplitsALineLongerThanTheLimit) {
  auto pump = openPump();
  pumpInput(*pump, std::string(2 * LogPump::lineLimit, 'a') + "\ntail\n");
  // The first read that leaves more than the limit pending emits all of it.
  const std::size_t firstChunk = (LogPump::lineLimit / LogPump::readSize + 1) * LogPump::readSize;
  const auto lines = loggedLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], std::string(firstChunk, 'a'));
  EXPECT_EQ(lines[1], std::string(2 * LogPump::lineLimit - firstChunk, 'a'));
  EXPECT_EQ(lines[2], "tail");
}

TEST_F(LogPumpTest, LineThatWouldPassTheThresholdRotatesFirst) {
  makeFile(path_, LogPump::rotationThreshold - 10);
  std::ofstream(path_ + ".1") << "older generation\n";
  auto pump = openPump();
  EXPECT_EQ(pump->bytesWritten(), LogPump::rotationThreshold - 10);

  pump->emit("x");

  EXPECT_EQ(fs::file_size(path_ + ".1"), LogPump::rotationThreshold - 10);
  EXPECT_EQ(read(path_), std::string(stamp) + "x\n");
  EXPECT_EQ(pump->bytesWritten(), stamp.size() + 2);
}

TEST_F(LogPumpTest, LineThatReachesExactlyTheThresholdDoesNotRotate) {
  const std::size_t lineBytes = stamp.size() + 2;
  makeFile(path_, LogPump::rotationThreshold - lineBytes);
  auto pump = openPump();

  pump->emit("x");
  EXPECT_EQ(fs::file_size(path_), LogPump::rotationThreshold);
  EXPECT_FALSE(fs::exists(path_ + ".1"));

  pump->emit("y");
  EXPECT_EQ(fs::file_size(path_ + ".1"), LogPump::rotationThreshold);
  EXPECT_EQ(loggedLines(),
            (std::vector<std::string>{std::string(LogPump::rotationMarker), "x", "y"}));
}

// One account's lines, however many, never rotate away how the daemon
// started nor how enforcement last stood.
TEST_F(LogPumpTest, RotationCarriesTheStartUpAndLatestHealthLinesOver) {
  auto pump = openPump();
  std::vector<std::string> startup;
  for (std::size_t i = 0; i < LogCarryOver::startupLines; ++i) {
    startup.push_back("starting " + std::to_string(i));
    pump->emit(startup.back());
  }
  const std::string flood(4000, 'k');
  pump->emit("ENFORCEMENT-HEALTH: old");
  pump->emit("ENFORCEMENT-HEALTH: filter down");
  // Enough for two rotations.
  for (std::uint64_t i = 0; i < 2 * (LogPump::rotationThreshold / flood.size() + 1); ++i) {
    pump->emit(flood);
  }
  pump->emit("after");

  auto expected = startup;
  expected.insert(expected.begin(), std::string(LogPump::rotationMarker));
  expected.push_back("ENFORCEMENT-HEALTH: old");
  expected.push_back("ENFORCEMENT-HEALTH: filter down");
  auto lines = loggedLines();
  ASSERT_GT(lines.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + expected.size()), expected);
  EXPECT_EQ(lines.back(), "after");
  EXPECT_LE(fs::file_size(path_ + ".1"), LogPump::rotationThreshold);
}

// No new file can be made (here a folder holds its name): the old file is
// written on, and the rotation comes once the new file can be made, with the
// lines a rotation carries over.
TEST_F(LogPumpTest, RotatesOnlyOnceTheNewFileIsMade) {
  makeFile(path_, LogPump::rotationThreshold - 10);
  fs::create_directory(path_ + ".next");
  auto pump = openPump();

  pump->emit("x");
  EXPECT_FALSE(fs::exists(path_ + ".1"));
  EXPECT_EQ(fs::file_size(path_), LogPump::rotationThreshold - 10 + stamp.size() + 2);
  EXPECT_EQ(pump->bytesWritten(), fs::file_size(path_));

  fs::remove(path_ + ".next");
  pump->emit("y");
  EXPECT_EQ(fs::file_size(path_ + ".1"), LogPump::rotationThreshold - 10 + stamp.size() + 2);
  EXPECT_EQ(loggedLines(),
            (std::vector<std::string>{std::string(LogPump::rotationMarker), "x", "y"}));
  EXPECT_EQ(pump->bytesWritten(), fs::file_size(path_));
  EXPECT_FALSE(fs::exists(path_ + ".next"));
}

// Another account holds every free inode: the generation the rotation drops
// anyway gives up its inode for the new file, so the log still rotates at its
// bound instead of growing until the blocks run out.
TEST_F(LogPumpTest, RotatesWhileAnotherAccountHoldsEveryInode) {
  const int failed = files::testing::onASmallFileSystem([](const std::string &folder) {
    const std::string log = folder + "/daemon.log";
    std::ofstream(log + ".1") << "older generation\n";
    std::ofstream(log) << "";
    fs::resize_file(log, LogPump::rotationThreshold - 10);
    for (int i = 0;; ++i) {
      const int fd = ::open((folder + "/held" + std::to_string(i)).c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) {
        break;
      }
      ::close(fd);
    }
    auto pump = openOnThisMachine(log, std::make_shared<platform::FakeClocks>());
    if (!pump) {
      return 1;
    }
    pump->emit("over the bound");
    if (!fs::exists(log + ".1") || fs::file_size(log + ".1") != LogPump::rotationThreshold - 10) {
      return 2;
    }
    if (fs::file_size(log) >= LogPump::rotationThreshold || fs::exists(log + ".next")) {
      return 3;
    }
    return 0;
  });
  if (failed == 77) {
    GTEST_SKIP() << "no small file system of the test's own here";
  }
  EXPECT_EQ(failed, 0);
}

// The file refuses writes past a size (as a full disk would): a line cut
// short is taken back whole, refused lines count for nothing, and once
// writes go through again the log says how many were lost.
TEST_F(LogPumpTest, ALineTheDiskRefusesIsNeitherWrittenInPartNorCounted) {
  std::ofstream(path_) << std::string(stamp) << "before\n";
  const std::uint64_t before = fs::file_size(path_);
  // In a process of its own, whose file size limit stands in for the disk.
  const auto refusedThenWritten = [&] {
    std::signal(SIGXFSZ, SIG_IGN);
    auto pump = openOnThisMachine(path_, clocks_);
    rlimit limit{};
    limit.rlim_cur = before + 20;
    limit.rlim_max = RLIM_INFINITY;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    for (int i = 0; i < 3; ++i) {
      pump->emit("refused line " + std::to_string(i));
    }
    if (pump->bytesWritten() != before) {
      std::_Exit(2);
    }
    limit.rlim_cur = RLIM_INFINITY;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    pump->emit("after");
    std::_Exit(pump->bytesWritten() == fs::file_size(path_) ? 0 : 3);
  };
  EXPECT_EXIT(refusedThenWritten(), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(loggedLines(),
            (std::vector<std::string>{
                "before", "daemon log: 3 lines could not be written (File too large)", "after"}));
}

// stdout and stderr are redirected into the pump's own pipe, so the log file
// must never sit on fds 0-2, not at opening nor when rotation reopens it.
TEST_F(LogPumpTest, LogFileNeverTakesAStandardDescriptor) {
  makeFile(path_, LogPump::rotationThreshold);
  EXPECT_EXIT(
      {
        for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
          ::close(fd);
        }
        auto pump = openOnThisMachine(path_, clocks_);
        pump->emit("rotates");
        for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
          if (::fcntl(fd, F_GETFD) != -1) {
            std::_Exit(1);
          }
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(read(path_), std::string(stamp) + "rotates\n");
}

// The log tells what the person did: root and the administrators' group
// read it, and files an earlier run left wider are narrowed.
TEST_F(LogPumpTest, TheLogAndItsRotatedFileAreForRootAndAdministratorsOnly) {
  const auto access = LogFileAccess::forThisMachine(platform::LinuxUsers());
  EXPECT_TRUE(access.mode == LogFileAccess::groupReadableMode ||
              (access.mode == LogFileAccess::rootOnlyMode && access.group == 0));
  for (const bool existing : {false, true}) {
    fs::remove(path_);
    fs::remove(path_ + ".1");
    if (existing) {
      std::ofstream(path_) << "old\n";
      std::ofstream(path_ + ".1") << "older\n";
      fs::permissions(path_, fs::perms(0666));
      fs::permissions(path_ + ".1", fs::perms(0644));
    }
    auto pump = openPump();
    pump->emit("line");
    for (const auto &path : {path_, path_ + ".1"}) {
      struct stat info {};
      if (::stat(path.c_str(), &info) != 0) {
        EXPECT_FALSE(existing) << path;
        continue;
      }
      EXPECT_EQ(info.st_mode & 07777, access.mode) << path;
      if (::geteuid() == 0) {
        EXPECT_EQ(info.st_uid, 0u) << path;
        EXPECT_EQ(info.st_gid, access.group) << path;
      }
    }
  }
}

TEST_F(LogPumpTest, OpenFailsWhenTheDirectoryIsMissing) {
  EXPECT_EQ(openOnThisMachine((dir_ / "missing" / "daemon.log").string(), clocks_), nullptr);
}

// The pump's decisions over files in memory: which access each file gets,
// and what a refused line leaves behind.
TEST(LogPumpDecisionTest, GivesEveryFileTheAccessTheGroupDatabaseSays) {
  struct Case {
    const char *name;
    std::map<std::string, std::uint32_t> groups;
    mode_t mode;
    gid_t group;
  };
  const Case cases[] = {
      {"an administrators' group",
       {{LogFileAccess::administratorsGroup, 4}},
       LogFileAccess::groupReadableMode,
       4},
      {"none", {}, LogFileAccess::rootOnlyMode, 0},
  };
  for (const Case &c : cases) {
    const auto files = std::make_shared<platform::FakeLogFiles>();
    files->files["daemon.log.1"] = std::make_shared<platform::FakeLogFiles::Node>(
        platform::FakeLogFiles::Node{"older\n", 0644, std::nullopt});
    platform::FakeUsers users;
    users.groups = c.groups;
    const auto pump =
        LogPump::open("daemon.log", std::make_shared<platform::FakeClocks>(), files, users);
    ASSERT_NE(pump, nullptr) << c.name;
    for (const auto &path : {"daemon.log", "daemon.log.1"}) {
      EXPECT_EQ(files->files.at(path)->mode, c.mode) << c.name << " " << path;
      EXPECT_EQ(files->files.at(path)->group, c.group) << c.name << " " << path;
    }
  }
}

TEST(LogPumpDecisionTest, ALineTheDiskRefusesIsCountedAndToldBeforeTheNext) {
  const auto clocks = std::make_shared<platform::FakeClocks>();
  clocks->setWallNs(1'769'847'302'417'000'000);
  const auto files = std::make_shared<platform::FakeLogFiles>();
  const auto pump = LogPump::open("daemon.log", clocks, files, platform::FakeUsers());
  ASSERT_NE(pump, nullptr);
  files->room = 0;
  pump->emit("refused");
  pump->emit("refused too");
  EXPECT_EQ(files->text("daemon.log"), "");
  EXPECT_EQ(pump->bytesWritten(), 0u);
  files->room.reset();
  pump->emit("after");
  EXPECT_EQ(files->text("daemon.log"),
            std::string(stamp) + "daemon log: 2 lines could not be written (" +
                std::strerror(ENOSPC) + ")\n" + std::string(stamp) + "after\n");
  EXPECT_EQ(pump->bytesWritten(), files->text("daemon.log").size());
}

} // namespace
} // namespace qm
