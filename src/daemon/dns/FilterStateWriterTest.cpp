/*
 * Runs FilterStateWriter against a real temporary directory and checks what is left on disk: the
 * file's text and mode, the helper files beside it and the health lines logged. Most tests write
 * through write(), compare the sorted directory listing with the exact names expected, and then
 * look at the captured lines. The listing is the main tool, since a stray temporary or a missing
 * spare shows up there even when the live file is right. The last test leaves writing aside and
 * feeds hand-made texts to isEmptyTerminal.
 */
#include "daemon/dns/FilterStateWriter.h"

#include "base/files/AtomicFile.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace qm {
namespace {

// Lists hidden names too, as the lock, spare and reserve all begin with a dot. A directory that
// cannot be opened gives an empty list, and sorting is needed because readdir promises no order.
std::vector<std::string> entries(const std::string &dir) {
  std::vector<std::string> names;
  DIR *d = ::opendir(dir.c_str());
  while (d != nullptr) {
    const dirent *entry = ::readdir(d);
    if (entry == nullptr) {
      break;
    }
    const std::string name = entry->d_name;
    if (name != "." && name != "..") {
      names.push_back(name);
    }
  }
  if (d != nullptr) {
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

class FilterStateWriterTest : public ::testing::Test {
protected:
  // Removed after every other member has ended.
  testing::TempDir temp_;

  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on to build paths
    // from an empty root.
    ASSERT_FALSE(temp_.path().empty());
    root = temp_.path().string();
    // Named but not created: tests that write straight away rely on the writer to make it, and
    // those that need something in place beforehand call mkdir themselves.
    dir = root + "/state";
  }
  std::string read(const std::string &name) const {
    return files::readFile(dir + "/" + name, 1 << 20).value_or("");
  }
  log::Sink sink() {
    return [this](std::string_view line) { lines.emplace_back(line); };
  }

  std::string root;
  std::string dir;
  std::vector<std::string> lines;
};

// Has no lease, and differs from the empty terminal state, so write() keeps the spare and the
// reserve after it.
FilterState sampleState() {
  FilterState state;
  state.shouldBlock = true;
  state.enforce = true;
  state.blockedDomains = {"blocked.test"};
  state.blockedIPs = {"192.0.2.1"};
  state.meteredIPPrefixes = {"203.0.113.0/24"};
  state.controlPlaneFloorHosts = {"api.test"};
  return state;
}

TEST_F(FilterStateWriterTest, WritesWholeListsAndOnlyPresentLeaseKeys) {
  ASSERT_TRUE(FilterStateWriter::write(FilterStateWriter::emptyTerminal(), dir, sink()));
  const auto empty = json::parse(read("filter_state.json"));
  ASSERT_TRUE(empty);
  for (const char *key : {"blockedDomains", "blockedIPs", "meteredIPPrefixes", "meteredDomains",
                          "controlPlaneFloorHosts", "controlPlaneFloorIPs"}) {
    EXPECT_EQ((*empty)[key], json::Json::array()) << key;
  }
  // The schema version, the two flags and the six lists make 9; a lease key written as null would
  // raise the count.
  EXPECT_EQ(empty->size(), 9u) << "no lease keys and no nulls";
  EXPECT_EQ(read("filter_state.json").find('\n'), std::string::npos) << "compact";

  FilterState leased = sampleState();
  leased.leaseBootSessionUUID = "boot";
  // The largest 64-bit unsigned value. A reader that passed numbers through a double would round
  // it to 2^64 and fail the comparison below.
  leased.leaseUntilUptimeNs = 18446744073709551615ULL;
  leased.leaseWrittenContinuousNs = 5;
  leased.leaseProcessStartContinuousNs = 1;
  ASSERT_TRUE(FilterStateWriter::write(leased, dir, sink()));
  EXPECT_EQ(FilterState::decode(read("filter_state.json")), leased);
  EXPECT_TRUE(lines.empty());
}

TEST_F(FilterStateWriterTest, CreatesDirectoryAndFileWithTheirModes) {
  // Under this mask mkdir alone would give the directory 0700, so 0755 below proves that the
  // writer sets the mode explicitly afterwards.
  const mode_t previous = ::umask(077);
  // The result is kept and checked later because the mask belongs to the whole process: it has to
  // be restored before an assertion can leave the test.
  const bool written = FilterStateWriter::write(sampleState(), dir, sink());
  ::umask(previous);
  ASSERT_TRUE(written);
  struct stat info {};
  ASSERT_EQ(::stat(dir.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  // The writer's chown can succeed only for root and its failure is ignored, so ownership is
  // checked only when the test runs as root.
  if (::geteuid() == 0) {
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_gid, 0u);
  }
  // lstat does not follow links, so a symbolic link in the file's place would fail the
  // regular-file check.
  ASSERT_EQ(::lstat((dir + "/filter_state.json").c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0600u) << "it names the person's sites";
}

TEST_F(FilterStateWriterTest, AFileLeftReadableByEveryoneIsReplacedForRootAlone) {
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  std::ofstream(dir + "/filter_state.json") << "{}";
  // Set explicitly, since the mode of a file made by ofstream depends on the umask of whoever runs
  // the test.
  ASSERT_EQ(::chmod((dir + "/filter_state.json").c_str(), 0644), 0);
  ASSERT_TRUE(FilterStateWriter::write(sampleState(), dir, sink()));
  struct stat info {};
  ASSERT_EQ(::lstat((dir + "/filter_state.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(FilterStateWriterTest, RemovesLeftoverTemporariesOnly) {
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  // Matches the temporary prefix and must go. The state.json beside it does not match, and neither
  // do the lock, spare and reserve names, which share only the part before ".tmp.".
  std::ofstream(dir + "/.filter_state.json.tmp.99999.DEAD-BEEF") << "{";
  std::ofstream(dir + "/state.json") << "{}";
  ASSERT_TRUE(FilterStateWriter::write(sampleState(), dir, sink()));
  EXPECT_EQ(entries(dir), (std::vector<std::string>{
                              ".filter_state.json.lock", ".filter_state.json.reserve",
                              ".filter_state.json.spare", "filter_state.json", "state.json"}));
}

// The heartbeat's text is written as it is handed on: the runs land in order,
// and a maker that fails halfway leaves the previous file and only the kept
// spare beside it.
TEST_F(FilterStateWriterTest, RunsLandInOrderAndAThrowKeepsThePreviousFile) {
  ASSERT_TRUE(FilterStateWriter::writeRuns(
      [](const files::WriteRun &write) {
        // The empty run in the middle must neither end the text nor add to it: the three join to
        // {"a":1}.
        for (const char *run : {"{\"a\"", "", ":1}"}) {
          write(run);
        }
      },
      dir, sink()));
  EXPECT_EQ(read("filter_state.json"), "{\"a\":1}");
  EXPECT_THROW(FilterStateWriter::writeRuns(
                   [](const files::WriteRun &write) {
                     // One run is already handed over when the producer throws, so the write is
                     // broken off with partial text and not before it began.
                     write("{\"b\"");
                     throw std::runtime_error("made halfway");
                   },
                   dir, sink()),
               std::runtime_error);
  EXPECT_EQ(read("filter_state.json"), "{\"a\":1}");
  EXPECT_EQ(entries(dir),
            (std::vector<std::string>{".filter_state.json.lock", ".filter_state.json.reserve",
                                      ".filter_state.json.spare", "filter_state.json"}));
  // The exception itself tells the caller. writeRuns logs when the replacement returns a failure,
  // not when the producer throws.
  EXPECT_TRUE(lines.empty());
}

TEST_F(FilterStateWriterTest, FailedRenameLeavesNoTemporaryAndSaysWhere) {
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  // A non-empty directory in the file's place makes the rename fail.
  ASSERT_EQ(::mkdir((dir + "/filter_state.json").c_str(), 0755), 0);
  std::ofstream(dir + "/filter_state.json/keep") << "x";
  EXPECT_FALSE(FilterStateWriter::write(sampleState(), dir, sink()));
  // The spare stays for the next attempt, but there is no reserve here, unlike after a successful
  // write.
  EXPECT_EQ(entries(dir),
            (std::vector<std::string>{".filter_state.json.lock", ".filter_state.json.spare",
                                      "filter_state.json"}));
  ASSERT_EQ(lines.size(), 1u);
  const std::string prefix = "ENFORCEMENT-HEALTH: FAILED to rename filter_state into place at " +
                             dir + "/filter_state.json: ";
  // rfind with position 0 matches at the start alone, so this tests for a prefix; the system's own
  // error text follows it and is left unchecked.
  EXPECT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(" — sysext will retain last-known-good"), std::string::npos);
}

TEST_F(FilterStateWriterTest, UnwritableDirectoryReportsTheTemporary) {
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  std::ofstream(dir + "/filter_state.json") << "old";
  // A regular file where the directory should be: nothing can be created in it.
  EXPECT_FALSE(FilterStateWriter::write(sampleState(), dir + "/filter_state.json", sink()));
  EXPECT_EQ(read("filter_state.json"), "old");
  // Making the directory and taking the lock fail here as well, but the writer passes over both in
  // silence, so one line reports the whole failure.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("ENFORCEMENT-HEALTH: FAILED to write filter_state temp at " + dir +
                               "/filter_state.json/.filter_state.json.spare",
                           0),
            0u)
      << lines[0];
}

TEST_F(FilterStateWriterTest, ConcurrentWritersNeverDeleteEachOthersFiles) {
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    // The number is captured by value because the loop variable changes while the threads run. The
    // rest is captured by reference, which holds because all threads are joined before those
    // locals end.
    writers.emplace_back([&, w] {
      FilterState state = sampleState();
      state.blockedDomains = {"writer" + std::to_string(w) + ".test"};
      for (int i = 0; i < 25; ++i) {
        // The lines are dropped because the fixture's vector is not protected against several
        // threads adding to it at once.
        if (!FilterStateWriter::write(state, dir, [](std::string_view) {})) {
          ++failures;
        }
      }
    });
  }
  for (auto &writer : writers) {
    writer.join();
  }
  EXPECT_EQ(failures.load(), 0);
  // Which of the 100 writes came last is not known, so the file need only decode as a whole state
  // and not match a given writer.
  EXPECT_TRUE(FilterState::decode(read("filter_state.json")));
  EXPECT_EQ(entries(dir),
            (std::vector<std::string>{".filter_state.json.lock", ".filter_state.json.reserve",
                                      ".filter_state.json.spare", "filter_state.json"}));
}

// Renewals keep their spare and the room kept for growth; the terminal
// state, renewed by nothing, leaves only itself and the writers' lock.
TEST_F(FilterStateWriterTest, TheTerminalStateLeavesNoSpareBesideIt) {
  ASSERT_TRUE(FilterStateWriter::write(sampleState(), dir, sink()));
  ASSERT_TRUE(FilterStateWriter::write(sampleState(), dir, sink()));
  EXPECT_EQ(entries(dir),
            (std::vector<std::string>{".filter_state.json.lock", ".filter_state.json.reserve",
                                      ".filter_state.json.spare", "filter_state.json"}));
  // write() drops the spare and the reserve after the new file is in place, and only because the
  // state equals emptyTerminal(). The lock file stays for later writers.
  ASSERT_TRUE(FilterStateWriter::write(FilterStateWriter::emptyTerminal(), dir, sink()));
  EXPECT_EQ(entries(dir),
            (std::vector<std::string>{".filter_state.json.lock", "filter_state.json"}));
  EXPECT_TRUE(FilterStateWriter::isEmptyTerminal(dir + "/filter_state.json"));
}

TEST_F(FilterStateWriterTest, EmptyTerminalReadBack) {
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  const std::string path = dir + "/filter_state.json";
  // Left open on purpose: it ends with a comma and has no closing brace, so each case adds the
  // floor lists, or leaves one out, and closes the object.
  const std::string emptyText =
      R"({"schemaVersion":1,"shouldBlock":false,"blockedDomains":[],"blockedIPs":[],)"
      R"("meteredIPPrefixes":[],"meteredDomains":[],"enforce":false,)";
  struct Case {
    const char *label;
    std::optional<std::string> text; // nullopt: no file
    bool expected;
    bool throughLink = false; // the file is a symbolic link to a file with `text`
  };
  // Each false case departs from the accepted text in one respect. Offset 17 is the digit after
  // {"schemaVersion": and 19 is the length of "meteredDomains":[] with its quotes. Filled floor
  // lists still count as empty, while a single lease key does not.
  const std::vector<Case> cases{
      {"missing", std::nullopt, false},
      {"not json", "{", false},
      {"empty", emptyText + R"("controlPlaneFloorHosts":[],"controlPlaneFloorIPs":[]})", true},
      {"floor lists filled",
       emptyText + R"("controlPlaneFloorHosts":["a"],"controlPlaneFloorIPs":["1.2.3.4"]})", true},
      {"schema 2",
       std::string(emptyText).replace(17, 1, "2") +
           R"("controlPlaneFloorHosts":[],"controlPlaneFloorIPs":[]})",
       false},
      {"lease key",
       emptyText +
           R"("controlPlaneFloorHosts":[],"controlPlaneFloorIPs":[],"leaseUntilUptimeNs":5})",
       false},
      {"metered domain",
       std::string(emptyText).replace(emptyText.find("\"meteredDomains\":[]"), 19,
                                      "\"meteredDomains\":[\"m\"]") +
           R"("controlPlaneFloorHosts":[],"controlPlaneFloorIPs":[]})",
       false},
      {"missing key", emptyText + R"("controlPlaneFloorHosts":[]})", false},
      {"link to an empty one",
       emptyText + R"("controlPlaneFloorHosts":[],"controlPlaneFloorIPs":[]})", false, true},
  };
  const std::string linkTarget = dir + "/elsewhere.json";
  for (const auto &c : cases) {
    ::unlink(path.c_str());
    if (c.text) {
      // For the link case the text goes to the target, so the content would pass by itself and the
      // refusal can come only from the link.
      std::ofstream(c.throughLink ? linkTarget : path) << *c.text;
    }
    if (c.throughLink) {
      // The unlink at the top of the loop removes the entry at the path, never a link's target. It
      // must come first, as symlink fails when the name already exists.
      ASSERT_EQ(::symlink(linkTarget.c_str(), path.c_str()), 0);
    }
    EXPECT_EQ(FilterStateWriter::isEmptyTerminal(path), c.expected) << c.label;
  }
}

} // namespace
} // namespace qm
