#include "platform/linux/DesktopEntryIndex.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace qm::platform {

void PrintTo(const DesktopEntryRef &ref, std::ostream *out) {
  *out << ref.id << " for " << (ref.user ? std::to_string(*ref.user) : std::string("everyone"));
}

namespace {

namespace fs = std::filesystem;
using Refs = std::vector<DesktopEntryRef>;

// Folders list their entries in no set order.
Refs sorted(Refs refs) {
  std::sort(refs.begin(), refs.end(), [](const DesktopEntryRef &a, const DesktopEntryRef &b) {
    return std::tie(a.id, a.user) < std::tie(b.id, b.user);
  });
  return refs;
}

class DesktopEntryIndexTest : public ::testing::Test {
protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("qm-entries-" + std::to_string(::getpid()));
    system = root / "share/applications";
    home = root / "home/applications";
    bin = root / "bin";
    fs::remove_all(root);
    fs::create_directories(system);
    fs::create_directories(home);
    fs::create_directories(bin);
  }
  void TearDown() override { fs::remove_all(root); }

  fs::path program(const std::string &name, const std::string &text = "binary") {
    const fs::path path = bin / name;
    std::ofstream(path) << text;
    return fs::canonical(path);
  }
  // Written aside and moved in place, as packagers do.
  static void entry(const fs::path &path, const std::string &exec) {
    const fs::path aside = path.string() + ".new";
    std::ofstream(aside) << "[Desktop Entry]\nType=Application\nName=x\nExec=" << exec << "\n";
    fs::rename(aside, path);
  }
  static void own(const fs::path &path, uid_t uid) {
    ASSERT_EQ(::chown(path.c_str(), uid, uid), 0);
  }

  DesktopEntryIndex index(DesktopEntryLimits limits = {}, DesktopEntryIndex::Clock clock = {}) {
    limits.checkInterval = std::chrono::nanoseconds(0);
    return DesktopEntryIndex(
        [this] {
          return std::vector<DesktopEntryIndex::Folder>{{system.string(), std::nullopt},
                                                        {home.string(), 4201}};
        },
        {bin.string()}, limits, std::move(clock),
        [this](std::string_view line) { lines.emplace_back(line); });
  }

  fs::path root;
  fs::path system;
  fs::path home;
  fs::path bin;
  std::vector<std::string> lines;
};

// What a user's own files say speaks for that user: their home's entries,
// the entries and launcher scripts they own. An entry root installed speaks
// for everyone, and a user's script on another user's way for nobody.
TEST_F(DesktopEntryIndexTest, AUsersOwnFilesSpeakOnlyForThatUser) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to give files to other users";
  }
  const auto sleep = program("sleep");
  const auto tail = program("tail");
  const auto game = program("game");
  const auto other = program("other");
  const auto launcher = program("launch.sh", "#!/bin/sh\nexec " + tail.string() + " -f x\n");
  own(launcher, 4202);
  entry(home / "com.example.distraction.desktop", sleep.string());
  entry(home / "com.example.crossed.desktop", launcher.string());
  entry(system / "org.example.Tail.desktop", launcher.string());
  entry(system / "org.example.Game.desktop", game.string());
  entry(system / "org.example.Owned.desktop", other.string());
  own(system / "org.example.Owned.desktop", 4203);
  // The same id in both: each speaks for its own.
  entry(system / "org.example.Both.desktop", game.string());
  entry(home / "org.example.Both.desktop", other.string());
  const auto user = [](std::uint32_t uid) { return std::optional<std::uint32_t>(uid); };

  auto entries = index();
  for (int share = 0; share < 100 && entries.entriesRunning(other.string()).size() < 2; ++share) {
    entries.refresh();
  }
  EXPECT_EQ(entries.entriesRunning(sleep.string()),
            (Refs{{"com.example.distraction", user(4201)}}));
  EXPECT_EQ(entries.entriesRunning(launcher.string()),
            (Refs{{"org.example.Tail", std::nullopt}, {"com.example.crossed", user(4201)}}));
  // Through user 4202's script: theirs only, and nobody's on 4201's way.
  EXPECT_EQ(entries.entriesRunning(tail.string()), (Refs{{"org.example.Tail", user(4202)}}));
  EXPECT_EQ(sorted(entries.entriesRunning(game.string())),
            (Refs{{"org.example.Both", std::nullopt}, {"org.example.Game", std::nullopt}}));
  EXPECT_EQ(sorted(entries.entriesRunning(other.string())),
            (Refs{{"org.example.Both", user(4201)}, {"org.example.Owned", user(4203)}}));
  // A system program a user's entry names is no app's content.
  EXPECT_TRUE(entries.programsOf("com.example.distraction").empty());
  EXPECT_EQ(entries.programsOf("org.example.Game"),
            (std::vector<EntryProgram>{{game.string(), std::nullopt}}));
}

// However many scripts a user's launcher execs, one entry reads a bounded
// number of files; the cut is logged once, and files read before are not
// parsed again while their stamp is the same.
TEST_F(DesktopEntryIndexTest, AnEntryReadsWithinItsBoundsAndFilesAreParsedOncePerStamp) {
  std::string fanOut = "#!/bin/sh\n";
  for (int script = 0; script < 200; ++script) {
    std::string text = "#!/bin/sh\n";
    for (int file = 0; file < 50; ++file) {
      text += "exec " +
              (bin / ("f" + std::to_string(script) + "-" + std::to_string(file))).string() + "\n";
    }
    fanOut += "exec " + program("s" + std::to_string(script), text).string() + "\n";
  }
  const auto launcher = program("launch", fanOut);
  entry(home / "com.example.flood.desktop", launcher.string());
  const auto game = program("game");
  entry(system / "org.example.Game.desktop", game.string());

  DesktopEntryLimits limits;
  limits.filesPerEntry = 8;
  auto entries = index(limits);
  for (int share = 0; share < 100 && entries.entriesRunning(launcher.string()).empty(); ++share) {
    entries.refresh();
  }
  EXPECT_EQ(entries.entriesRunning(game.string()), (Refs{{"org.example.Game", std::nullopt}}));
  // The launcher and the first scripts it execs are known; no more files were
  // opened than the entries may reach.
  EXPECT_EQ(entries.entriesRunning(launcher.string()),
            (Refs{{"com.example.flood", std::optional<std::uint32_t>(4201)}}));
  EXPECT_LE(entries.filesOpened(), 2u * limits.filesPerEntry);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("com.example.flood.desktop"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("after 8 files"), std::string::npos) << lines[0];

  // A change of the folder reads it again: only the new entry is parsed.
  const auto parsedBefore = entries.filesParsed();
  entry(home / "org.example.New.desktop", game.string());
  // A share is 20 ms of reading: a busy machine may need more than one.
  for (int share = 0; share < 100 && entries.entriesRunning(game.string()).size() < 2; ++share) {
    entries.refresh();
  }
  EXPECT_EQ(entries.entriesRunning(game.string()),
            (Refs{{"org.example.Game", std::nullopt},
                  {"org.example.New", std::optional<std::uint32_t>(4201)}}));
  EXPECT_EQ(entries.filesParsed(), parsedBefore + 1);
  EXPECT_EQ(lines.size(), 1u);
}

// Reading the folders goes on in shares of bounded time; lookups answer
// meanwhile from what was read, a folder's new answers once it has been read
// through.
TEST_F(DesktopEntryIndexTest, ReadingIsSharedOutAndLookupsAnswerMeanwhile) {
  const auto game = program("game");
  entry(system / "org.example.Game.desktop", game.string());
  std::vector<fs::path> programs;
  for (int i = 0; i < 30; ++i) {
    programs.push_back(program("p" + std::to_string(i)));
    entry(home / ("org.example.P" + std::to_string(i) + ".desktop"), programs.back().string());
  }
  // Every look at the clock takes a millisecond; a refresh works for 5.
  std::chrono::nanoseconds now{};
  DesktopEntryLimits limits;
  limits.workPerRefresh = std::chrono::milliseconds(5);
  auto entries = index(limits, [&] { return now += std::chrono::milliseconds(1); });

  // The first lookup takes one share: the small system folder is read.
  EXPECT_EQ(entries.entriesRunning(game.string()), (Refs{{"org.example.Game", std::nullopt}}));
  EXPECT_TRUE(entries.entriesRunning(programs.back().string()).empty());
  int refreshes = 0;
  while (entries.entriesRunning(programs.back().string()).empty() && refreshes < 100) {
    entries.refresh();
    ++refreshes;
  }
  EXPECT_GT(refreshes, 3);
  EXPECT_LT(refreshes, 100);

  // A new round: the old answers stand until the folder is read through.
  entry(system / "org.example.Game.desktop", programs[0].string());
  entry(home / "org.example.P29.desktop", game.string());
  entries.refresh();
  EXPECT_EQ(entries.entriesRunning(programs.back().string()),
            (Refs{{"org.example.P29", std::optional<std::uint32_t>(4201)}}));
  for (int i = 0; i < 100; ++i) {
    entries.refresh();
  }
  EXPECT_TRUE(entries.entriesRunning(programs.back().string()).empty());
  EXPECT_EQ(entries.entriesRunning(programs[0].string()),
            (Refs{{"org.example.Game", std::nullopt},
                  {"org.example.P0", std::optional<std::uint32_t>(4201)}}));
}

} // namespace
} // namespace qm::platform
