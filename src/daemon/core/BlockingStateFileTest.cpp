/*
 * Exercises loading and saving of the state file against a real temporary folder, with a fake
 * clock that stands still and a sink that collects log lines. A typical test puts bytes at the
 * state path, either raw or through a save, loads them back, and then checks three things: the
 * returned state, the logged lines and the names left in the folder. Raw bytes are used where a
 * save could not produce the damage wanted. Since log texts and moved-aside names are compared
 * exactly, the clock value and the path must be set before a test body runs.
 */
#include "daemon/core/BlockingState.h"

#include "base/files/AtomicFile.h"
#include "platform/fakes/FakeClocks.h"
#include "support/SyncedFolders.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace qm {
namespace {

namespace fs = std::filesystem;

class BlockingStateFile : public ::testing::Test {
protected:
  // Removed after every other member has ended.
  testing::TempDir temp_;

  // The folder holding state.json is named here but not created, so a save has to make it and a
  // test that lists it must first cause it to exist. A failed ASSERT in SetUp keeps the test body
  // from running with an empty path.
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    dir_ = temp_.path().string();
    statePath_ = dir_ + "/Quillmarch/state.json";
    // load() divides the clock's nanoseconds down to seconds for the moved-aside name, so this
    // value must match the number in movedAsideName().
    clocks_.setWallSeconds(1740821400);
  }

  // The unnamed stream closes at the end of its statement, so the bytes are in the file before the
  // caller goes on to load it.
  void writeRaw(const std::string &path, const std::string &bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // A failed read yields a marker text, so a comparison fails with a visible value instead of
  // reading an empty result. Files above 1 MiB count as failed too.
  std::string readRaw(const std::string &path) {
    return files::readFile(path, 1 << 20).value_or("<unreadable>");
  }
  BlockingState load() { return BlockingState::load(statePath_, clocks_, sink()); }
  // The line is copied because a string_view need not outlive the call. The sink holds `this`, so
  // it must not be used after the fixture ends.
  log::Sink sink() {
    return [this](std::string_view line) { lines_.emplace_back(line); };
  }
  // Directory iteration has no fixed order, hence the sort. Hidden names are included, and a
  // folder that does not exist throws.
  std::vector<std::string> siblings() {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(fs::path(statePath_).parent_path())) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // The process id is the test's own, as the move happens in this process.
  std::string movedAsideName() const {
    return "state.json.corrupt.1740821400." + std::to_string(::getpid());
  }

  std::string dir_;
  std::string statePath_;
  platform::FakeClocks clocks_;
  std::vector<std::string> lines_;
};

// Not even the parent folder exists here. A first boot is not a fault, so load returns before it
// logs or moves anything.
TEST_F(BlockingStateFile, MissingFileGivesDefaultsSilently) {
  EXPECT_EQ(load(), BlockingState());
  EXPECT_TRUE(lines_.empty());
}

TEST_F(BlockingStateFile, CorruptFileIsMovedAsideLoggedAndDefaultsUsed) {
  BlockingState stored;
  stored.authToken = "token-1";
  json::Json file = stored.toJson();
  // The text stays well-formed JSON but lacks a required key, so the failure comes from decoding
  // the state, not from parsing.
  file.erase("lowLpThreshold");
  const std::string bytes = json::pretty(file);
  writeRaw(statePath_, bytes);

  EXPECT_EQ(load(), BlockingState());

  // The failure is logged before the move is tried, so the reason comes first and the new name
  // second.
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0], "ENFORCEMENT-HEALTH state.json decode FAILED path=" + statePath_ +
                           " bytes=" + std::to_string(bytes.size()) +
                           ": booting on DEFAULTS (token, latch and block lists lost until the "
                           "next sync)");
  const std::string aside = fs::path(statePath_).parent_path() / movedAsideName();
  EXPECT_EQ(lines_[1],
            "ENFORCEMENT-HEALTH state.json moved aside path=" + statePath_ + " to=" + aside);
  // The moved file is alone in the folder: state.json itself is gone, and its bytes are kept
  // unchanged for inspection.
  EXPECT_EQ(siblings(), std::vector<std::string>{movedAsideName()});
  EXPECT_EQ(readRaw(aside), bytes);
}

// The clock does not advance and the process is the same, so both moves want one name. The second
// takes the suffix ".1" instead of overwriting the first.
TEST_F(BlockingStateFile, SecondCorruptFileInTheSameSecondGetsItsOwnName) {
  writeRaw(statePath_, "first");
  load();
  writeRaw(statePath_, "second");
  load();
  EXPECT_EQ(siblings(), (std::vector<std::string>{movedAsideName(), movedAsideName() + ".1"}));
}

TEST_F(BlockingStateFile, UnreadablePathIsMovedAsideSoSavesCanProceed) {
  fs::create_directories(statePath_); // a directory where the file belongs
  EXPECT_EQ(load(), BlockingState());
  ASSERT_FALSE(lines_.empty());
  EXPECT_EQ(lines_[0].rfind("ENFORCEMENT-HEALTH state.json unreadable path=" + statePath_, 0), 0u);
  // A regular file cannot be renamed over a directory, so this save works only because load has
  // moved the directory away. Energy 4 differs from the default 0, which proves that the file was
  // really written.
  BlockingState s;
  s.energy = 4;
  s.save(statePath_, nullptr, sink());
  EXPECT_EQ(BlockingState::load(statePath_, clocks_, sink()).energy, 4);
}

TEST_F(BlockingStateFile, SaveFlushesTheFolderSoTheStateSurvivesACrash) {
  fs::create_directories(fs::path(statePath_).parent_path());
  // Clearing after the folder is made leaves only the flushes that save itself causes.
  fakes::SyncedFolders::clear();
  BlockingState().save(statePath_, nullptr, sink());
  // The expected path is resolved first, because the temporary folder may itself be reached
  // through a link.
  EXPECT_EQ(fakes::SyncedFolders::paths(),
            std::vector<std::string>{fs::canonical(fs::path(statePath_).parent_path()).string()});
}

// A link is never followed: its target would be taken as the policy, token
// included. The link is moved aside; the file it names is left as it is.
TEST_F(BlockingStateFile, LinkInPlaceOfTheFileIsRefusedAndMovedAside) {
  BlockingState elsewhere;
  elsewhere.authToken = "token-elsewhere";
  const std::string target = dir_ + "/elsewhere.json";
  // The target is a valid state, so a load that followed the link would succeed and return its
  // token.
  ASSERT_TRUE(BlockingState::writeChecked(elsewhere, target));
  fs::create_directories(fs::path(statePath_).parent_path());
  fs::create_symlink(target, statePath_);

  EXPECT_EQ(load(), BlockingState());
  ASSERT_FALSE(lines_.empty());
  EXPECT_EQ(lines_[0].rfind("ENFORCEMENT-HEALTH state.json unreadable path=" + statePath_, 0), 0u);
  EXPECT_EQ(siblings(), std::vector<std::string>{movedAsideName()});
  EXPECT_EQ(BlockingState::load(target, clocks_, sink()).authToken, "token-elsewhere");
}

TEST_F(BlockingStateFile, LoadPrunesOpenRequestIdsAndConfirmedSessionsWithoutEpoch) {
  // Only the bundle, the confirmation and the epoch vary, as these decide what pruning does.
  auto session = [](const char *bundle, std::optional<bool> confirmed,
                    std::optional<double> epoch) {
    AutoTrackSessionState s;
    s.bundleId = bundle;
    s.sessionId = std::string("s-") + bundle;
    s.deviceId = "d-1";
    s.openedAt = 1740821400;
    s.closeConfirmed = confirmed;
    s.reblockEpoch = epoch;
    return s;
  };
  BlockingState stored;
  // com.a is confirmed closed without an epoch and is dropped. com.b has its epoch and stays.
  // com.x has no confirmation, which counts as not confirmed, so it stays as well.
  stored.autoTrackSessions = {session("com.a", true, std::nullopt),
                              session("com.b", true, 1740821460),
                              session("com.x", std::nullopt, std::nullopt)};
  // com.x has a session, so its request id goes; com.y has none, so its id stays.
  stored.autoTrackOpenRequestIds =
      std::map<std::string, std::string>{{"com.x", "r-x"}, {"com.y", "r-y"}};
  // writeChecked does not prune, so the file holds the entries that load must remove.
  ASSERT_TRUE(BlockingState::writeChecked(stored, statePath_));

  BlockingState loaded = load();
  ASSERT_EQ(loaded.autoTrackSessions.size(), 2u);
  EXPECT_EQ(loaded.autoTrackSessions[0].bundleId, "com.b");
  EXPECT_EQ(loaded.autoTrackSessions[1].bundleId, "com.x");
  EXPECT_EQ(loaded.autoTrackOpenRequestIds, (std::map<std::string, std::string>{{"com.y", "r-y"}}));

  // With sessions for both bundles the map goes, and its key leaves the file.
  stored.autoTrackSessions.push_back(session("com.y", std::nullopt, std::nullopt));
  ASSERT_TRUE(BlockingState::writeChecked(stored, statePath_));
  loaded = load();
  EXPECT_FALSE(loaded.autoTrackOpenRequestIds);
  loaded.save(statePath_, nullptr, sink());
  EXPECT_FALSE(json::parse(readRaw(statePath_))->contains("autoTrackOpenRequestIds"));

  // A present but empty map read from the file stays present and empty.
  stored.autoTrackOpenRequestIds = std::map<std::string, std::string>{};
  // Pruning resets the map only when it removed the last entry itself, so absent and empty remain
  // distinct states.
  ASSERT_TRUE(BlockingState::writeChecked(stored, statePath_));
  EXPECT_EQ(load().autoTrackOpenRequestIds, (std::map<std::string, std::string>{}));
  EXPECT_TRUE(lines_.empty());
}

TEST_F(BlockingStateFile, ABadWebSessionRowIsDroppedAloneAndLogged) {
  BlockingState stored;
  stored.authToken = "token-1";
  stored.accountDeletedAt = 1740821000;
  WebAutoTrackSessionState row;
  row.domain = "video.site";
  row.sessionId = "w-1";
  row.deviceId = "d-1";
  row.openedAt = 1740821400;
  stored.webSessions = std::vector{row, row, row};
  json::Json file = stored.toJson();
  // Rows 0 and 2 are broken in different ways, one by a missing field and one by a wrong type,
  // around an intact row 1.
  file["webSessions"][0].erase("openedAt");
  file["webSessions"][2]["sessionId"] = 7;
  writeRaw(statePath_, json::compact(file));

  BlockingState loaded = load();
  EXPECT_EQ(loaded.authToken, "token-1");
  EXPECT_EQ(loaded.accountDeletedAt, 1740821000);
  EXPECT_EQ(loaded.webSessions, std::vector{row});
  // One line per dropped row. The numbers are positions in the file, so the second bad row is
  // reported as 2 although row 0 was already dropped.
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0].rfind("ENFORCEMENT-HEALTH state.json webSessions row 0 (", 0), 0u);
  EXPECT_NE(lines_[0].find("\"sessionId\":\"w-1\""), std::string::npos) << lines_[0];
  EXPECT_NE(lines_[0].find(": DROPPED alone, the rest of the state kept"), std::string::npos);
  EXPECT_EQ(lines_[1].rfind("ENFORCEMENT-HEALTH state.json webSessions row 2 (", 0), 0u);
  // Nothing was moved aside: the next save rewrites the file without them.
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(statePath_).parent_path()),
                          fs::directory_iterator()),
            1);
}

TEST_F(BlockingStateFile, SaveWritesOwnerOnlyFileAfterTheFilterProjection) {
  // The old text serves as a marker: if the projection reads "{}", it ran before the new state
  // replaced the file. The wider mode set next shows that save does not carry over the old file's
  // permissions.
  writeRaw(statePath_, "{}");
  ::chmod(statePath_.c_str(), 0644);
  BlockingState s;
  s.authToken = "token-1";
  std::vector<std::string> seen;
  s.save(
      statePath_,
      [&](const BlockingState &state, const std::string &path) {
        seen.push_back(path + " " + state.authToken.value_or("") + " " + readRaw(path));
      },
      sink());
  EXPECT_EQ(seen, std::vector<std::string>{statePath_ + " token-1 {}"});
  struct stat st {};
  ASSERT_EQ(::stat(statePath_.c_str(), &st), 0);
  // The mask removes the file type bits and keeps the permission and special bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(BlockingState::load(statePath_, clocks_, sink()), s);
  EXPECT_TRUE(lines_.empty());
}

// The file is written as its text is made, a chunk at a time: what lands on
// disk must be the whole state pretty-printed, byte for byte, however many
// chunks it takes.
TEST_F(BlockingStateFile, SavedFileIsTheStatePrettyPrintedWhateverItsLength) {
  for (const int names : {0, 3, 5000}) {
    BlockingState s;
    s.authToken = "token-1";
    s.lastSync = 1740821400.5;
    BlockingState::ListMap byDomain;
    for (int i = 0; i < names; ++i) {
      s.blockedDomains.push_back("d" + std::to_string(i) + ".rest.example");
      s.resolvedIPs.push_back("198.51." + std::to_string(100 + i / 250) + "." +
                              std::to_string(i % 250 + 1));
      byDomain[s.blockedDomains.back()] = {s.resolvedIPs.back()};
    }
    s.resolvedIPsByDomain = byDomain;
    // Both names need escaping. The NUL is appended as a character because a literal would end at
    // it.
    s.blockedApps = {"quote\"d", std::string("nul") + '\0'};
    const std::string expected = json::pretty(s.toJson());
    s.save(statePath_, nullptr, sink());
    EXPECT_EQ(readRaw(statePath_), expected) << names;
    ASSERT_TRUE(BlockingState::writeChecked(s, statePath_));
    EXPECT_EQ(readRaw(statePath_), expected) << names;
    // The spare and the reserve stay beside the file between writes, and repeated saves add no
    // further names.
    EXPECT_EQ(siblings(),
              (std::vector<std::string>{".state.json.reserve", ".state.json.spare", "state.json"}))
        << names;
  }
  EXPECT_TRUE(lines_.empty());
}

TEST_F(BlockingStateFile, SaveFailureIsLoggedNotSilent) {
  // A regular file stands where a folder is needed. Creating the folder fails quietly, and the
  // write after it reports the error.
  writeRaw(dir_ + "/blocker", "a file, not a directory");
  const std::string path = dir_ + "/blocker/state.json";
  BlockingState().save(path, nullptr, sink());
  ASSERT_EQ(lines_.size(), 1u);
  // Only the start is compared, since the rest carries the error's own message.
  EXPECT_EQ(lines_[0].rfind("ENFORCEMENT-HEALTH state.json write FAILED path=" + path + ": ", 0),
            0u);
}

TEST_F(BlockingStateFile, SaveOfNonFiniteEnergyWritesAReadableFileAndSaysSo) {
  BlockingState s;
  s.authToken = "token-1";
  // JSON has no way to write infinity, so save puts the fresh value 0 in its place and the file
  // stays loadable.
  s.energy = std::numeric_limits<double>::infinity();
  s.save(statePath_, nullptr, sink());
  EXPECT_EQ(lines_, std::vector<std::string>{"ENFORCEMENT-HEALTH state.json non-finite energy "
                                             "written as its fresh-state value path=" +
                                             statePath_});
  BlockingState loaded = BlockingState::load(statePath_, clocks_, sink());
  EXPECT_EQ(loaded.energy, 0);
  EXPECT_EQ(loaded.authToken, "token-1");
}

TEST_F(BlockingStateFile, WriteCheckedReportsFailureAndNeverWritesTheProjection) {
  writeRaw(dir_ + "/blocker", "keep me");
  // writeChecked takes no sink, so its result is the caller's only sign of failure.
  EXPECT_FALSE(BlockingState::writeChecked(BlockingState(), dir_ + "/blocker/sub/state.json"));
  EXPECT_EQ(readRaw(dir_ + "/blocker"), "keep me");

  BlockingState s;
  s.removalPending = RemovalPendingState{42, std::nullopt, std::nullopt, std::nullopt};
  s.blockedDomains = {"news.site"};
  ASSERT_TRUE(BlockingState::writeChecked(s, statePath_));
  // A projection would have left another name in this listing.
  EXPECT_EQ(siblings(),
            (std::vector<std::string>{".state.json.reserve", ".state.json.spare", "state.json"}));
  EXPECT_EQ(load(), s);
  // The three unset fields leave no keys behind, not nulls.
  EXPECT_EQ(json::parse(readRaw(statePath_))->at("removalPending"), (json::Json{{"actionId", 42}}));
}

} // namespace
} // namespace qm
