/*
 * Runs the user lookups against logind folders made up under /tmp, and against the machine's real
 * password database. Each logind test builds its own root, hands it to the constructor in place of
 * the default, and removes it before a last check that a missing folder gives an empty answer.
 */
#include "platform/linux/LinuxUsers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace qm::platform {
namespace {

namespace fs = std::filesystem;

TEST(LinuxUsersTest, ConsoleUserIsTheActiveUserSessionOfSeatZero) {
  char pattern[] = "/tmp/qm-logind-XXXXXX";
  const std::string root = ::mkdtemp(pattern);
  fs::create_directories(root + "/seats");
  fs::create_directories(root + "/sessions");
  const auto write = [&root](const std::string &name, const std::string &text) {
    std::ofstream(root + "/" + name) << text;
  };
  write("sessions/2", "UID=1000\nUSER=ana\nACTIVE=1\nCLASS=user\n");
  write("sessions/c1", "UID=117\nCLASS=greeter\n");
  write("sessions/7", "UID=x\nCLASS=user\n");
  // Only session 2 yields a user: c1 is a greeter's, 7 has a UID that is no number, and 9 has no
  // file. "../sessions/2" would reach a valid session if the id were not checked first.
  const struct {
    std::string seat;
    std::optional<std::uint32_t> uid;
  } cases[] = {
      {"ACTIVE=2\nACTIVE_UID=1000\n", 1000u}, {"ACTIVE=c1\n", std::nullopt},
      {"ACTIVE=7\n", std::nullopt},           {"ACTIVE=../sessions/2\n", std::nullopt},
      {"ACTIVE=9\n", std::nullopt},           {"", std::nullopt},
  };
  const LinuxUsers users(root);
  for (const auto &c : cases) {
    // Opening the stream truncates the file, so each case replaces the one before.
    write("seats/seat0", c.seat);
    EXPECT_EQ(users.consoleUid(), c.uid) << c.seat;
  }
  fs::remove_all(root);
  EXPECT_EQ(users.consoleUid(), std::nullopt);
}

TEST(LinuxUsersTest, LoginSessionsComeFromLogindsSessionFiles) {
  char pattern[] = "/tmp/qm-logind-XXXXXX";
  const std::string root = ::mkdtemp(pattern);
  fs::create_directories(root + "/sessions");
  std::ofstream(root + "/sessions/2")
      << "USER=ana\nSEAT=seat0\nCLASS=user\nREALTIME=1700000000999999\n";
  std::ofstream(root + "/sessions/c1") << "USER=gdm\nSEAT=seat0\nCLASS=greeter\nREALTIME=x\n";
  // The dot makes the name no session id, so eve must not appear below.
  std::ofstream(root + "/sessions/.hidden") << "USER=eve\n";
  auto sessions = LinuxUsers(root).loginSessions();
  // readdir promises no order, so the sessions are sorted before they are compared.
  std::sort(sessions.begin(), sessions.end(),
            [](const auto &a, const auto &b) { return a.user < b.user; });
  const std::vector<LoginSession> expected = {
      {"ana", "seat0", "user", 1700000000},
      {"gdm", "seat0", "greeter", std::nullopt},
  };
  EXPECT_EQ(sessions, expected);
  fs::remove_all(root);
  EXPECT_TRUE(LinuxUsers(root).loginSessions().empty());
}

TEST(LinuxUsersTest, ReadsThePasswordDatabase) {
  const LinuxUsers users;
  const auto root = users.byUid(0);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->name, "root");
  const auto all = users.entries();
  // Compares whole entries, so the walk and the single lookup must agree on root.
  EXPECT_NE(std::find(all.begin(), all.end(), *root), all.end());
  EXPECT_TRUE(users.isDirectory("/"));
}

} // namespace
} // namespace qm::platform
