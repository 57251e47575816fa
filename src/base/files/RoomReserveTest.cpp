#include "base/files/RoomReserve.h"
#include "base/files/SmallFileSystemTesting.h"
#include "base/files/SpareReplace.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace qm::files {
namespace {

constexpr std::uint64_t kRoom = 1 << 20;

Producer text(std::string bytes) {
  return [bytes = std::move(bytes)](const WriteRun &write) { write(bytes); };
}

std::string read(const std::string &path) {
  std::ifstream in(path);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

struct stat statOf(const std::string &path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info;
}

// A text of `bytes` bytes that says which write it is.
std::string textOf(char mark, std::size_t bytes) { return std::string(bytes, mark); }

// With every block and inode taken, a file that grows by up to half its room
// still lands, the renewals after it too, and one that outgrows the room
// fails and leaves the file whole. Once the disk has room the reserve is
// made again, and the next growth on a full disk lands as the first did.
TEST(RoomReserveTest, AFileGrowsByItsRoomWhileTheDiskIsFull) {
  const int failed = testing::onASmallFileSystem([](const std::string &folder) {
    const std::string live = folder + "/state.json";
    const std::string hold = folder + "/hold";
    const auto write = [&](const std::string &bytes) {
      return replaceThroughSpare(live, text(bytes), 0600, nullptr, kRoom).isOk();
    };
    if (!write("{}") || ::mkdir(hold.c_str(), 0755) != 0 || !testing::takeEverything(hold)) {
      return 1;
    }
    const std::string grown = textOf('a', kRoom / 2);
    if (!write(grown) || read(live) != grown) {
      return 2;
    }
    for (const char mark : {'b', 'c', 'd'}) {
      if (!write(textOf(mark, kRoom / 2)) || read(live) != textOf(mark, kRoom / 2)) {
        return 3;
      }
    }
    if (write(textOf('e', 3 * kRoom)) || read(live) != textOf('d', kRoom / 2)) {
      return 4;
    }
    // The disk is given back: the next write makes the room again.
    std::filesystem::remove_all(hold);
    if (!write(textOf('f', 1000))) {
      return 5;
    }
    const struct stat kept = statOf(reserve::reserveOf(live));
    if (static_cast<std::uint64_t>(kept.st_blocks) * 512 < 1000 + kRoom) {
      return 6;
    }
    if (::mkdir(hold.c_str(), 0755) != 0 || !testing::takeEverything(hold)) {
      return 7;
    }
    const std::string again = textOf('g', kRoom / 2 + 1000);
    return write(again) && read(live) == again ? 0 : 8;
  });
  if (failed == 77) {
    GTEST_SKIP() << "no mount namespace here";
  }
  EXPECT_EQ(failed, 0) << "1: no full disk, 2: the growth did not land, 3: a renewal after it "
                          "failed, 4: a text beyond the room, 5: no write once freed, 6: the "
                          "room not made again, 7: no second full disk, 8: the second growth";
}

// At rest nothing is written to the room: renewals of the same length leave
// the reserve as it was, the same inode, untouched since it was made.
TEST(RoomReserveTest, RenewalsAtRestLeaveTheRoomUntouched) {
  char pattern[] = "/tmp/qm-room-rest-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string folder = pattern;
  const std::string live = folder + "/filter_state.json";
  ASSERT_TRUE(replaceThroughSpare(live, text(textOf('a', 5000)), 0600, nullptr, kRoom));
  const struct stat made = statOf(reserve::reserveOf(live));
  ASSERT_TRUE(S_ISREG(made.st_mode));
  EXPECT_GE(static_cast<std::uint64_t>(made.st_size), 5000 + kRoom);
  EXPECT_EQ(made.st_mode & 07777, 0600u);
  for (int round = 0; round < 5; ++round) {
    // The lease a renewal stamps changes a few bytes of its length.
    ASSERT_TRUE(
        replaceThroughSpare(live, text(textOf('b', 5000 + round % 2)), 0600, nullptr, kRoom));
  }
  const struct stat after = statOf(reserve::reserveOf(live));
  EXPECT_EQ(after.st_ino, made.st_ino);
  EXPECT_EQ(after.st_size, made.st_size);
  EXPECT_EQ(after.st_mtim.tv_sec, made.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, made.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_ctim.tv_nsec, made.st_ctim.tv_nsec);
  std::filesystem::remove_all(folder);
}

// The room is this program's own plain file: whatever else is found in its
// place is never written through, nor swapped in as the live file.
TEST(RoomReserveTest, OnlyARoomOfItsOwnIsKeptOrSwappedIn) {
  char pattern[] = "/tmp/qm-room-trust-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string folder = pattern;
  const std::string live = folder + "/state.json";
  const std::string victim = folder + "/victim";
  const std::string reserve = reserve::reserveOf(live);
  struct Case {
    const char *name;
    std::function<void()> plant;
  };
  const std::vector<Case> cases = {
      {"a link to another file", [&] { ::symlink(victim.c_str(), reserve.c_str()); }},
      {"a second name of another file", [&] { ::link(victim.c_str(), reserve.c_str()); }},
      {"a FIFO", [&] { ::mkfifo(reserve.c_str(), 0600); }},
      {"another account's file",
       [&] {
         std::ofstream(reserve) << "theirs";
         if (::chown(reserve.c_str(), 1001, 1001) != 0) {
           ::unlink(reserve.c_str());
           std::ofstream(reserve) << "theirs";
         }
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(victim) << "victim";
    ::unlink(reserve.c_str());
    ASSERT_TRUE(replaceThroughSpare(live, text("{\"before\":1}"), 0600));
    c.plant();
    std::uint64_t written = 0;
    EXPECT_FALSE(reserve::swapIn(live, text("{\"after\":1}"), 0600, written));
    EXPECT_EQ(read(live), "{\"before\":1}");
    EXPECT_EQ(read(victim), "victim");
    reserve::keep(live, 100, kRoom);
    EXPECT_EQ(read(victim), "victim");
    const struct stat kept = statOf(reserve);
    EXPECT_TRUE(S_ISREG(kept.st_mode));
    EXPECT_EQ(kept.st_nlink, 1u);
    EXPECT_EQ(kept.st_uid, ::geteuid());
    EXPECT_GE(static_cast<std::uint64_t>(kept.st_size), 100 + kRoom);
  }
  std::filesystem::remove_all(folder);
}

} // namespace
} // namespace qm::files
