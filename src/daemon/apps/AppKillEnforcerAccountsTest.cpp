/*
 * Checks that a desktop entry or app folder belonging to one user makes only that user's processes
 * kill candidates, while an entry without a user counts for anyone. The first test matches by
 * path, script and folder, the second by file content. Both fill the fixture's fake process table
 * and entries first, then scan and compare the pids taken with those expected. Processes that must
 * match stand beside near twins that differ in user, so a scan that ignored the user would take
 * too many.
 */
#include "daemon/apps/AppKillEnforcer.h"
#include "daemon/apps/AppKillEnforcerEnumerateTestFixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qm {
namespace {

using testing::Chain;
using testing::EnumerateTest;
using testing::Kind;

// A user's own entry or app folder names that user's processes of its
// programs, never root's or another user's; the kill line names the user.
TEST_F(EnumerateTest, AUsersOwnEntryNamesOnlyThatUsersProcesses) {
  // A cache kept across scans makes the second scan below start from what the first one stored.
  env.sightings = std::make_shared<AppKillEnforcer::ProcessSightingCache>();
  bundles->addDesktopEntryProgram("com.example.distraction", "/usr/bin/sleep", 4201);
  bundles->addDesktopEntryProgram("com.example.distraction", "/home/u/bin/launch", 4201);
  bundles->addDesktopEntryProgram("org.example.Game", "/opt/game/bin/game");
  processes->add(10, "/usr/bin/sleep", 100);
  processes->setUser(10, 0);
  processes->add(11, "/usr/bin/sleep", 110);
  processes->setUser(11, 4201);
  processes->add(12, "/usr/bin/sleep", 120);
  processes->setUser(12, 4202);
  // A set-user-id program the user started: not the user's alone.
  processes->add(13, "/usr/bin/sleep", 130);
  // Pids 14 and 15 run the same interpreter and script, so only the user separates them. The entry
  // matches through the script's path, not through /usr/bin/dash.
  processes->add(14, "/usr/bin/dash", 140);
  processes->setScript(14, "/home/u/bin/launch");
  processes->setUser(14, 4201);
  processes->add(15, "/usr/bin/dash", 150);
  processes->setScript(15, "/home/u/bin/launch");
  processes->setUser(15, 0);
  // A system entry speaks for everyone.
  processes->add(16, "/opt/game/bin/game", 160);
  processes->setUser(16, 0);
  // Uid 4201 gets no name, so the log lines expected below show both forms: "user root" for pid 16
  // and "user uid 4201" for pid 11.
  processes->nameUser(0, "root");
  // An app folder the user made around a program: theirs only.
  bundles->addApp("/home/u/Made.app", "com.example.distraction", 4201);
  processes->add(17, "/home/u/Made.app/Contents/MacOS/made", 170);
  processes->setUser(17, 4201);
  processes->add(18, "/home/u/Made.app/Contents/MacOS/made", 180);
  processes->setUser(18, 0);

  for (int scan = 0; scan < 2; ++scan) {
    std::set<std::int32_t> chosen;
    std::vector<Candidate> candidates = AppKillEnforcer::enumerate(
        KillMode::blacklist({"com.example.distraction", "org.example.Game"}), env);
    for (const auto &candidate : candidates) {
      chosen.insert(candidate.pid);
    }
    EXPECT_EQ(chosen, (std::set<std::int32_t>{11, 14, 16, 17})) << "scan " << scan;
    // Signalling waits for the second scan, so the lines checked come from candidates found with a
    // filled cache.
    if (scan == 1) {
      AppKillEnforcer::killReportingSignalled(candidates, env);
    }
  }
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "AppKillEnforcer[blacklist]: killing com.example.distraction (pid 11, "
                      "innermost com.example.distraction, exe sleep, user uid 4201)"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "AppKillEnforcer[blacklist]: killing org.example.Game (pid 16, innermost "
                      "org.example.Game, exe game, user root)"),
            lines.end());
}

// A user's own entry makes its program's content an app for that user's
// processes only: not for another user's file of that content, nor for root
// or another user running the very file.
TEST_F(EnumerateTest, AUsersEntryNamesItsProgramsContentForThatUserOnly) {
  byContent();
  bundles->addDesktopEntryProgram("com.example.chat", "/home/a/chat", 1001u);
  bundles->putProgram("/home/a/chat", 5000, "chat-digest");
  const auto chat = bundles->regularFileStamp("/home/a/chat");
  ASSERT_TRUE(chat);
  using platform::RunningFile;
  // Device and inode come from the stamp, which makes this the very file of the entry whatever
  // path a process shows, such as /tmp/y for pid 31.
  const RunningFile chatFile{static_cast<std::uint64_t>(chat->dev), chat->ino, 5000, 1, 1001};
  struct Case {
    const char *what;
    std::int32_t pid;
    const char *path;
    RunningFile file;
    std::uint32_t user;
    bool killed;
  };
  const Case cases[] = {
      {"the user's renamed copy", 30, "/home/a/x", {1, 30, 5000, 1, 1001}, 1001, true},
      {"the user's file shown elsewhere", 31, "/tmp/y", chatFile, 1001, true},
      {"another user's own file of that content",
       32,
       "/home/b/tool",
       {1, 32, 5000, 1, 1002},
       1002,
       false},
      {"another user running the very file", 33, "/home/b/x", chatFile, 1002, false},
      {"root running the very file", 34, "/home/a/chat", chatFile, 0, false},
      {"the same file as a script, by another user", 35, "/usr/bin/bash", {}, 1002, false},
      {"the same file as a script, by the user", 36, "/usr/bin/bash", {}, 1001, true},
  };
  for (const auto &c : cases) {
    processes->add(c.pid, c.path, static_cast<std::uint64_t>(c.pid) * 10);
    // An empty RunningFile has inode 0 and selects the script branch: pids 35 and 36 run bash on a
    // path that no entry names.
    if (c.file.ino != 0) {
      processes->setRunningFile(c.pid, c.file, "chat-digest");
    } else {
      processes->setScript(c.pid, "/home/a/chat-copy.sh");
    }
    processes->setUser(c.pid, c.user);
  }
  // The script has its own path but the size and digest of /home/a/chat, so only its content can
  // tie it to the entry.
  bundles->putProgram("/home/a/chat-copy.sh", 5000, "chat-digest");
  // One scan covers all the rows, so a verdict for one user must not carry over to another: pids
  // 31 and 33 run the same file, and only 31 may be taken.
  std::set<std::int32_t> chosen = pidsTaken(KillMode::blacklist({"com.example.chat"}));
  for (const auto &c : cases) {
    EXPECT_EQ(chosen.contains(c.pid), c.killed) << c.what;
  }
}

} // namespace
} // namespace qm
