/*
 * Exercises the witness record's file protocol on real files in a temporary directory, with a
 * fixed wall time and a sink that collects the log. The tests pass each expected generation by
 * hand: a committed change raises the file's generation by one, so the order of commits within a
 * test fixes the numbers that follow. Results are checked through parseRead, through the raw JSON
 * and through the names left in the directory. The mutation rules are also checked without a file,
 * by calling apply on records in memory, and one test runs on a small file system filled to the
 * brim.
 */
#include "daemon/beacons/BeaconWitnessStore.h"

#include "base/files/AtomicFile.h"
#include "base/files/Descriptor.h"
#include "base/files/OtherAccountFlockTesting.h"
#include "base/files/SmallFileSystemTesting.h"
#include "platform/fakes/FakeClocks.h"
#include "support/TempDir.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>
#include <vector>

namespace qm {
namespace {

namespace fs = std::filesystem;
using Result = BeaconWitnessResult;
namespace M = BeaconWitnessMutation;

// Handed to commits and quarantines in place of a clock. Expected file names spell it out as
// 1767225600, so both must change together.
constexpr double wallNow = 1'767'225'600;

class BeaconWitnessStoreTest : public ::testing::Test {
protected:
  // Removed after every other member has ended.
  testing::TempDir temp_;

  // A fatal failure here keeps the test body from running, so no test works on a path outside a
  // temporary directory.
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    dir = temp_.path().string();
    path = (fs::path(dir) / BeaconWitnessStore::recordName).string();
  }

  // `expected` is the generation the caller believes is on disk, 0 when there is no file yet.
  // Legacy marks go to "prod".
  Result commit(const M::Any &mutation, std::int64_t expected) {
    return BeaconWitnessStore::fileCommit(path, mutation, expected, "prod", wallNow, sink());
  }
  BeaconWitnessRead read() { return BeaconWitnessStore::parseRead(path, sink()); }
  // Parses the bytes directly instead of going through parseRead, so a test sees exactly which
  // keys were written. The file must exist and hold JSON, since neither optional is checked.
  json::Json onDisk() { return *json::parse(*files::readFile(path, 1 << 16)); }
  // Goes around the lock and the generation check to plant a record. The stream is a temporary, so
  // the file is closed before the next statement reads it.
  void write(const std::string &text) { std::ofstream(path) << text; }
  log::Sink sink() {
    // Copies the text, since a view lasts only as long as the caller's buffer. The closure holds
    // `this` and must not outlive the fixture.
    return [this](std::string_view line) { lines.emplace_back(line); };
  }
  // Directory order is unspecified, so callers compare a count or a single name.
  std::vector<std::string> namesStartingWith(const std::string &prefix) {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir)) {
      if (entry.path().filename().string().starts_with(prefix)) {
        names.push_back(entry.path().filename().string());
      }
    }
    return names;
  }

  std::string dir;
  std::string path;
  // Collects over the whole test, so counts taken at the end are totals of all calls before.
  std::vector<std::string> lines;
};

TEST_F(BeaconWitnessStoreTest, FirstArmWritesGenerationOne) {
  EXPECT_EQ(read().kind, BeaconWitnessRead::Kind::absent);
  // With no file the current generation is 0, so expecting 1 conflicts. Nothing is written, which
  // is why the next commit still succeeds with 0.
  EXPECT_EQ(commit(M::RearmOrigin{"prod", "1767224600", 1000}, 1), Result::conflict);
  EXPECT_EQ(commit(M::RearmOrigin{"prod", "1767224600", 1000}, 0), Result::committed);
  // Unset fields are left out of the file, so no success keys appear, while the mark map is
  // written even when empty.
  EXPECT_EQ(onDisk(), json::Json::parse(R"({"generation":1,"bootId":"1767224600",
      "k2OriginMono":1000.0,"highWaterByEnv":{},"base":"clock_monotonic_v1","scopeEnv":"prod"})"));
  // The caller's view is stale now.
  EXPECT_EQ(commit(M::ClearOrigin{}, 0), Result::conflict);
  EXPECT_EQ(commit(M::ClearOrigin{}, 1), Result::committed);
  EXPECT_EQ(read().record.generation, 2);
  EXPECT_FALSE(read().record.k2OriginMono);
  // Neither an absent file nor a stale generation is worth a log line.
  EXPECT_TRUE(lines.empty());
}

TEST_F(BeaconWitnessStoreTest, LegacyMarksMigrateToTheProvenanceEnvironment) {
  write(R"({"generation":4,"highWater":{"cf":9}})");
  // The read already attributes the flat legacy marks to "prod", before any commit has rewritten
  // the file.
  EXPECT_EQ(read().record.highWaterSlice("prod", "prod"),
            (BeaconWitnessRecord::HighWater{{"cf", 9}}));
  // The change is for staging, yet the legacy mark of 9 lands under prod, the provenance
  // environment, and the old key disappears. Generation 4 becomes 5.
  EXPECT_EQ(commit(M::AdvanceHighWater{"staging", "cf", 3}, 4), Result::committed);
  EXPECT_EQ(onDisk(),
            json::Json::parse(
                R"({"generation":5,"highWaterByEnv":{"prod":{"cf":9},"staging":{"cf":3}}})"));
}

TEST_F(BeaconWitnessStoreTest, MutationTable) {
  // Nearly every optional field is filled in, so a mutation that drops one it should keep fails
  // the comparison.
  BeaconWitnessRecord armed;
  armed.generation = 3;
  armed.bootId = "b1";
  armed.k2OriginMono = 100;
  armed.base = BeaconWitnessRecord::clockBase;
  armed.scopeEnv = "prod";
  armed.lastSuccessBootId = "b1";
  armed.lastSuccessStoreMono = 50;
  armed.highWaterByEnv =
      std::map<std::string, BeaconWitnessRecord::HighWater>{{"prod", {{"cf", 5}}}};

  // `expect` edits a copy of `before` into the wanted outcome. No edit touches the generation:
  // raising it belongs to the commit, not to apply.
  struct Case {
    const char *name;
    BeaconWitnessRecord before;
    M::Any mutation;
    std::function<void(BeaconWitnessRecord &)> expect; // nullptr: noop
  };
  const Case cases[] = {
      {"equal mark is a noop", armed, M::AdvanceHighWater{"prod", "cf", 5}, nullptr},
      {"higher mark", armed, M::AdvanceHighWater{"prod", "cf", 6},
       [](auto &r) { (*r.highWaterByEnv)["prod"]["cf"] = 6; }},
      {"mark of a new beacon", armed, M::AdvanceHighWater{"prod", "aws", 1},
       [](auto &r) { (*r.highWaterByEnv)["prod"]["aws"] = 1; }},
      {"success for the other environment", armed, M::RecordSuccess{"staging", "b1", 60}, nullptr},
      {"older success", armed, M::RecordSuccess{"prod", "b1", 40}, nullptr},
      {"newer success", armed, M::RecordSuccess{"prod", "b1", 60},
       [](auto &r) { r.lastSuccessStoreMono = 60; }},
      {"success without an origin", BeaconWitnessRecord{}, M::RecordSuccess{"prod", "b1", 60},
       nullptr},
      {"origin for another environment drops the success stamp", armed,
       M::RearmOrigin{"staging", "b2", 200},
       [](auto &r) {
         // The success stamp carries a boot but no environment of its own; scopeEnv speaks for it.
         // Kept across the change to staging, the prod success at 50 would pass for a staging one.
         r.bootId = "b2";
         r.k2OriginMono = 200;
         r.scopeEnv = "staging";
         r.lastSuccessBootId.reset();
         r.lastSuccessStoreMono.reset();
       }},
      {"rearm in the same environment keeps the stamp", armed, M::RearmOrigin{"prod", "b2", 200},
       [](auto &r) {
         // The stamp of boot b1 may stay beside an origin of b2, because lastSuccess ignores a
         // stamp from another boot.
         r.bootId = "b2";
         r.k2OriginMono = 200;
       }},
      {"clear keeps stamp, base and scope", armed, M::ClearOrigin{},
       [](auto &r) {
         // Base and scope have to survive, since lastSuccess accepts the stamp only when both
         // match.
         r.bootId.reset();
         r.k2OriginMono.reset();
       }},
      {"clear without an origin", BeaconWitnessRecord{}, M::ClearOrigin{}, nullptr},
  };
  for (const Case &c : cases) {
    auto after = M::apply(c.before, c.mutation, "prod");
    if (!c.expect) {
      EXPECT_FALSE(after) << c.name;
      continue;
    }
    BeaconWitnessRecord expected = c.before;
    // A changed record is expected to carry the mark map even if it started without one.
    if (!expected.highWaterByEnv) {
      expected.highWaterByEnv.emplace();
    }
    c.expect(expected);
    EXPECT_EQ(after, expected) << c.name;
  }
}

TEST_F(BeaconWitnessStoreTest, NoopWritesNothing) {
  ASSERT_EQ(commit(M::AdvanceHighWater{"prod", "cf", 5}, 0), Result::committed);
  // The generation given is the current one, so the result comes from the equal mark and not from
  // a stale view.
  EXPECT_EQ(commit(M::AdvanceHighWater{"prod", "cf", 5}, 1), Result::noop);
  EXPECT_EQ(read().record.generation, 1);
}

TEST_F(BeaconWitnessStoreTest, CorruptRecordsAreMovedAsideUniquelyAndUnreadableOnesStay) {
  write("{not json");
  EXPECT_EQ(read().kind, BeaconWitnessRead::Kind::corrupt);
  // A corrupt file does not count as an absent one: even expecting 0 conflicts until the file has
  // been moved aside.
  EXPECT_EQ(commit(M::RearmOrigin{"prod", "b", 1}, 0), Result::conflict);
  EXPECT_TRUE(BeaconWitnessStore::quarantineCorruptRecord(path, wallNow, sink()));
  // Well-formed JSON with a generation of the wrong type is corrupt too.
  write(R"({"generation":"two"})");
  EXPECT_TRUE(BeaconWitnessStore::quarantineCorruptRecord(path, wallNow, sink()));
  // Both records of the same second are kept.
  EXPECT_EQ(namesStartingWith("witness_record_v1.json.corrupt.1767225600.").size(), 2u);
  EXPECT_EQ(read().kind, BeaconWitnessRead::Kind::absent);
  EXPECT_FALSE(BeaconWitnessStore::quarantineCorruptRecord(path, wallNow, sink()));
  // With the damaged file gone, counting starts over from 0.
  EXPECT_EQ(commit(M::RearmOrigin{"prod", "b", 1}, 0), Result::committed);

  // A record that cannot be read (here: a directory in its place) is never
  // moved, and nothing is committed over it.
  fs::remove(path);
  fs::create_directory(path);
  EXPECT_EQ(read().kind, BeaconWitnessRead::Kind::unreadable);
  EXPECT_FALSE(BeaconWitnessStore::quarantineCorruptRecord(path, wallNow, sink()));
  EXPECT_EQ(commit(M::RearmOrigin{"prod", "b", 1}, 0), Result::conflict);
  EXPECT_TRUE(fs::is_directory(path));

  // A link is not followed.
  fs::remove(path);
  // The target does not exist, so following the link would report absent; unreadable shows that
  // the link itself was looked at.
  fs::create_symlink("elsewhere.json", path);
  EXPECT_EQ(read().kind, BeaconWitnessRead::Kind::unreadable);

  std::size_t corrupt = 0, unreadable = 0, quarantined = 0;
  for (const auto &line : lines) {
    corrupt += line.starts_with("BEACON: witness record CORRUPT (not decodable) at "
                                "witness_record_v1.json: ");
    unreadable += line.starts_with("BEACON: witness record UNREADABLE (read error, not absent) "
                                   "at witness_record_v1.json: ");
    quarantined += line.starts_with("BEACON: quarantined a CORRUPT witness record → "
                                    "witness_record_v1.json.corrupt.1767225600.");
  }
  // Reads, commits and quarantines may each report the same bad file, so these are lower bounds,
  // while a quarantine line stands for exactly one move.
  EXPECT_GE(corrupt, 2u);
  EXPECT_GE(unreadable, 2u);
  EXPECT_EQ(quarantined, 2u);
}

TEST_F(BeaconWitnessStoreTest, HeldLockGivesContended) {
  // A lock taken through one open of the file also blocks a second open in the same process, so no
  // other process is needed.
  auto held = files::FileLock::acquire((fs::path(dir) / BeaconWitnessStore::lockName).string());
  ASSERT_TRUE(held);
  EXPECT_EQ(commit(M::RearmOrigin{"prod", "b", 1}, 0), Result::contended);
  // Reading takes no lock: it answers while the lock is held, and shows that the contended commit
  // wrote nothing.
  EXPECT_EQ(read().kind, BeaconWitnessRead::Kind::absent);
  // Moving a record aside needs the same lock, so even a corrupt one stays put while another
  // holder has it.
  write("{");
  EXPECT_FALSE(BeaconWitnessStore::quarantineCorruptRecord(path, wallNow, sink()));
}

// flock works on a descriptor opened for reading: a lock file another account
// could open, it could hold. An older install left it 0644, and another
// account's descriptor opened then, locked, stalls no commit.
TEST_F(BeaconWitnessStoreTest, LockFileIsItsOwnersAloneWhateverTheUmaskOrAnOlderInstall) {
  const std::string lockPath = (fs::path(dir) / BeaconWitnessStore::lockName).string();
  const auto modeOf = [&] {
    struct stat info {};
    EXPECT_EQ(::lstat(lockPath.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    return info.st_mode & 07777;
  };
  // The umask belongs to the whole process, so the result is kept and the umask restored before an
  // assertion can leave the test.
  const mode_t previous = ::umask(077);
  Result result = commit(M::RearmOrigin{"prod", "b", 1}, 0);
  ::umask(previous);
  ASSERT_EQ(result, Result::committed);
  EXPECT_EQ(modeOf(), 0600u);

  if (::geteuid() != 0) {
    GTEST_SKIP() << "holding the lock as another account needs root";
  }
  // Recreates the older install: the file readable by others, and the directory open so that the
  // other account can reach it.
  ASSERT_EQ(::chmod(lockPath.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  const files::testing::OtherAccountFlock other(lockPath);
  EXPECT_TRUE(other.held());
  result = commit(M::RearmOrigin{"prod", "c", 2}, 1);
  EXPECT_EQ(result, Result::committed);
  EXPECT_EQ(modeOf(), 0600u);
}

TEST_F(BeaconWitnessStoreTest, OldTemporariesAreSweptByTheNextCommit) {
  const std::string prefix = std::string(".") + BeaconWitnessStore::recordName + ".tmp.";
  // The two ages lie one second either side of a 300 s limit, measured against wallNow and not the
  // real time.
  for (const auto &[name, age] : {std::pair{"old", 301.0}, std::pair{"young", 299.0}}) {
    const std::string tmp = (fs::path(dir) / (prefix + name)).string();
    std::ofstream(tmp) << "partial";
    const auto when = static_cast<time_t>(wallNow - age);
    utimbuf times{when, when};
    ASSERT_EQ(::utime(tmp.c_str(), &times), 0);
  }
  ASSERT_EQ(commit(M::RearmOrigin{"prod", "b", 1}, 0), Result::committed);
  EXPECT_EQ(namesStartingWith(prefix), (std::vector<std::string>{prefix + "young"}));
}

// The release's durable facts reach the disk while another account holds
// every free block and inode of it: an armed origin, and a record that grows
// by a mark for each of many beacons.
TEST(BeaconWitnessStoreFullDiskTest, CommitsLandWhileEveryBlockAndInodeIsTaken) {
  // The callback reports the failing step as a number from 1 to 4, with 0 for success; 77 means
  // that the file system could not be set up.
  const int failed = files::testing::onASmallFileSystem([](const std::string &folder) {
    const std::string path = folder + "/" + BeaconWitnessStore::recordName;
    const auto commit = [&](const M::Any &mutation, std::int64_t expected) {
      return BeaconWitnessStore::fileCommit(path, mutation, expected, "prod", wallNow,
                                            [](std::string_view) {});
    };
    const std::string hold = folder + "/hold";
    // The first commit runs while there is still room; the commits under test start only after
    // everything else is taken.
    if (commit(M::RearmOrigin{"prod", "1767224600", 1000}, 0) != Result::committed ||
        ::mkdir(hold.c_str(), 0755) != 0 || !files::testing::takeEverything(hold)) {
      return 1;
    }
    if (commit(M::ClearOrigin{}, 1) != Result::committed) {
      return 2;
    }
    // Generations expected run from 2 to 201, so the last commit leaves 202.
    for (int beacon = 0; beacon < 200; ++beacon) {
      if (commit(M::AdvanceHighWater{"prod", "beacon-" + std::to_string(beacon), 7}, 2 + beacon) !=
          Result::committed) {
        return 3;
      }
    }
    const BeaconWitnessRead read = BeaconWitnessStore::parseRead(path, [](std::string_view) {});
    return read.kind == BeaconWitnessRead::Kind::present && read.record.generation == 202 ? 0 : 4;
  });
  if (failed == 77) {
    GTEST_SKIP() << "no mount namespace here";
  }
  EXPECT_EQ(failed, 0) << "1: no full disk, 2: a commit of the same size, 3: a growing commit, "
                          "4: the record read back";
}

TEST_F(BeaconWitnessStoreTest, ProductionStoreReadsItsClocks) {
  auto clocks = std::make_shared<platform::FakeClocks>();
  auto store = BeaconWitnessStore::production(dir, "staging", clocks, sink());
  EXPECT_EQ(store.provenanceEnv, "staging");
  EXPECT_EQ(store.now(), 1000);
  EXPECT_EQ(store.boot(), "1767224600");
  clocks->setBootTimeSeconds(std::nullopt);
  EXPECT_EQ(store.boot(), std::nullopt);
  // Through the closure an absent file and an empty record look the same; only parseRead tells
  // them apart.
  EXPECT_EQ(store.read(), BeaconWitnessRecord{});
  EXPECT_EQ(store.commit(M::RearmOrigin{"staging", "b", store.now()}, 0), Result::committed);
  EXPECT_EQ(store.read().k2OriginMono, 1000);
  EXPECT_FALSE(store.quarantineCorrupt());
}

TEST(BeaconWitnessRecordTest, LastSuccessBelongsToItsBootAndEnvironment) {
  BeaconWitnessRecord record;
  record.lastSuccessBootId = "b1";
  record.lastSuccessStoreMono = 70;
  record.scopeEnv = "prod";
  record.base = BeaconWitnessRecord::clockBase;
  EXPECT_EQ(record.lastSuccess("b1", "prod"), 70);
  EXPECT_EQ(record.lastSuccess("b2", "prod"), std::nullopt);
  // An unknown boot matches no stamp.
  EXPECT_EQ(record.lastSuccess(std::nullopt, "prod"), std::nullopt);
  EXPECT_EQ(record.lastSuccess("b1", "staging"), std::nullopt);
  // A time measured on another clock base cannot be compared, so the stamp is ignored although
  // boot and environment match.
  record.base = "other";
  EXPECT_EQ(record.lastSuccess("b1", "prod"), std::nullopt);
}

} // namespace
} // namespace qm
