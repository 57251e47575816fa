// The real daemon judging a user's copies of listed programs by what they
// load, as a user who knows how it reads would hide one: a copy too big to
// read in one tick, touched every second; a fresh copy among thousands of
// decoys, each mapped by a process of its own and touched every second; a
// copy longer or shorter than the program, or changed in a page or in a
// header byte the kernel never reads; a decoy made
// the program again without moving its times; another program on a listed
// program's launcher. In the app-kill sandbox.

#include "support/AppKillSandbox.h"
#include "support/FakeBackend.h"
#include "support/SandboxApps.h"
#include "support/SandboxedTest.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace qm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::AppProcess;
using testing::blockedBundleId;
using testing::meteredBundleId;
using testing::readText;
using testing::waitFor;
using testing::devDaemon::log;

constexpr uid_t user = 1001;
const fs::path home = "/home/qmkid";

// An app folder's program: `base`'s code, then `padding` bytes (a program
// ignores what follows its code, and so do the daemon's samples), root's as
// installed. Apps are told apart by what they load: their bases.
fs::path installApp(const std::string &folder, const std::string &id, std::size_t padding,
                    std::uint64_t seed, const fs::path &base = "/bin/sleep") {
  const fs::path program = testing::makeApp(folder, id, "qm-app");
  fs::copy_file(base, program, fs::copy_options::overwrite_existing);
  std::ofstream out(program, std::ios::binary | std::ios::app);
  std::string bytes(padding, '\0');
  for (auto &byte : bytes) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    byte = static_cast<char>(seed >> 56);
  }
  out << bytes;
  return program;
}

// The user's own copy of `program` at `copy`.
fs::path copyAsUser(const fs::path &program, const fs::path &copy) {
  fs::copy_file(program, copy, fs::copy_options::overwrite_existing);
  ::chown(copy.c_str(), user, user);
  return copy;
}

class AppKillContentTest : public testing::AppKillSandbox {
protected:
  void SetUp() override {
    AppKillSandbox::SetUp();
    if (inside && !HasFatalFailure()) {
      testing::addLocalUser("qmkid", user);
    }
  }

  // Blocks the app of `blockedProgram` and meters `metered` (sessions that
  // outlast the test), and waits until the daemon kills the blocked app
  // itself: its programs are known.
  void startDaemon(const fs::path &blockedProgram, const std::vector<std::string> &metered) {
    backend->on("POST", "/tasks/auto-track/",
                fakes::FakeReply::json(
                    {{"session_id", "content-session"}, {"auto_track_until_epoch", 4102444800.0}}));
    backend->on("POST", "/tasks/auto-track/close/", fakes::FakeReply::json(json::object()));
    ASSERT_TRUE(startDaemonWith({.blocked = {blockedBundleId}, .metered = metered})) << log();
    AppProcess itself({blockedProgram.string(), "1000"}, user, home.string());
    ASSERT_TRUE(waitFor(30, [&] { return itself.killed(); })) << log();
  }
};

// Most desktop programs are larger than what one tick reads; a touch moves
// a file's times but not what it holds.
TEST_F(AppKillContentTest, ATouchedCopyOfABigProgramIsKilledAndMeteredWithinThreeSeconds) {
  if (!inside) {
    return;
  }
  constexpr std::size_t bigPadding = 64 * 1024 * 1024;
  const fs::path blocked = installApp("QmBigBlocked.app", blockedBundleId, bigPadding, 1);
  const fs::path metered =
      installApp("QmBigMetered.app", meteredBundleId, bigPadding, 2, "/usr/bin/tail");
  ASSERT_GT(fs::file_size(blocked), 16u * 1024 * 1024);
  const fs::path blockedCopy = copyAsUser(blocked, home / "bt");
  const fs::path meteredCopy = copyAsUser(metered, home / "mt");
  ASSERT_NO_FATAL_FAILURE(startDaemon(blocked, {meteredBundleId}));
  AppProcess touching({"/bin/sh", "-c",
                       "while :; do touch " + blockedCopy.string() + " " + meteredCopy.string() +
                           "; sleep 0.2; done"},
                      user, home.string());

  AppProcess copy({blockedCopy.string(), "1000"}, user, home.string());
  EXPECT_TRUE(waitFor(3, [&] { return copy.killed(); })) << log();

  ASSERT_TRUE(backend->requestsTo("/tasks/auto-track/").empty());
  AppProcess meteredRun({meteredCopy.string(), "-f", "/dev/null"}, user, home.string());
  ASSERT_TRUE(backend->waitForRequests("/tasks/auto-track/", 1, std::chrono::seconds(3))) << log();
  EXPECT_EQ(json::parse(backend->requestsTo("/tasks/auto-track/").at(0).body)["app"],
            meteredBundleId);
  EXPECT_FALSE(meteredRun.ended()) << log();
  EXPECT_FALSE(touching.ended());
}

// Decoys of the program (its size, its first and last pages, no holes, a
// byte or two of every other page changed), each mapped by its own process and touched
// every second, take no turn from a copy run for the first time, however many
// of them wait to be judged.
TEST_F(AppKillContentTest, AFreshCopyBesideTwoThousandTouchedDecoysIsKilledWithinSeconds) {
  if (!inside) {
    return;
  }
  constexpr int decoys = 2000;
  const fs::path blocked = installApp("QmBlocked.app", blockedBundleId, 4096, 3);
  ASSERT_NO_FATAL_FAILURE(startDaemon(blocked, {}));
  const fs::path mapper = copyAsUser(QM_DECOY_MAPPER_PATH, home / "mapper");
  fs::permissions(mapper, fs::perms(0755));
  const fs::path folder = home / "decoys";
  fs::create_directories(folder);
  ::chown(folder.c_str(), user, user);
  AppProcess mapping({mapper.string(), folder.string(), std::to_string(decoys), blocked.string(),
                      (home / "ready").string()},
                     user, home.string());
  ASSERT_TRUE(waitFor(60, [&] { return fs::exists(home / "ready") || mapping.ended(); }));
  ASSERT_FALSE(mapping.ended()) << "the decoys could not be mapped";

  const fs::path fresh = copyAsUser(blocked, home / "fresh");
  AppProcess copy({fresh.string(), "1000"}, user, home.string());
  // About 2 s on an idle machine; a loaded one sharing its two processors
  // with other tests takes longer to end the decoys' processes that are the
  // program. One held back behind them lived past a minute.
  EXPECT_TRUE(waitFor(6, [&] { return copy.killed(); })) << log();
  EXPECT_FALSE(mapping.ended());
}

// What a program no longer reads once loaded (its header's padding, what
// follows its code) can be changed in a copy without learning anything of
// the daemon's draw: such a copy is still the program.
TEST_F(AppKillContentTest, ACopyChangedInItsFirstAndLastPagesIsKilledWithinThreeSeconds) {
  if (!inside) {
    return;
  }
  const fs::path blocked = installApp("QmEndsBlocked.app", blockedBundleId, 1024 * 1024, 4);
  const fs::path changed = copyAsUser(blocked, home / "ends");
  {
    std::fstream bytes(changed, std::ios::binary | std::ios::in | std::ios::out);
    const auto flip = [&](std::streamoff at, std::ios::seekdir from) {
      bytes.seekg(at, from);
      const char was = static_cast<char>(bytes.get());
      bytes.seekp(at, from);
      bytes.put(static_cast<char>(was ^ 1));
    };
    // The ELF header's padding (e_ident[9]), and the last byte.
    flip(9, std::ios::beg);
    flip(-1, std::ios::end);
  }
  ASSERT_NE(readText(changed), readText(blocked));
  ASSERT_NO_FATAL_FAILURE(startDaemon(blocked, {}));
  AppProcess copy({changed.string(), "1000"}, user, home.string());
  EXPECT_TRUE(waitFor(3, [&] { return copy.killed(); })) << log();
}

// A copy is the program by what it loads, whatever else its file holds: a
// byte appended, a page appended, a byte cut from its end (its table of
// sections), or a byte changed in one middle page of what it loads (a
// letter of its help text), each of sleep's 43 KB.
TEST_F(AppKillContentTest, ACopyLongerShorterOrChangedInAPageIsKilledWithinThreeSeconds) {
  if (!inside) {
    return;
  }
  const fs::path blocked = installApp("QmCopiesBlocked.app", blockedBundleId, 0, 5);
  const std::string program = readText(blocked).value_or("");
  ASSERT_LT(program.size(), 64u * 1024);
  const auto helpText = program.find("Pause for NUMBER");
  ASSERT_NE(helpText, std::string::npos);
  std::string pageChanged = program;
  pageChanged[helpText] = 'p';
  struct Case {
    const char *name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"a byte appended", program + "x"},
      {"a page appended", program + std::string(4096, '\0')},
      {"a byte cut from its end", program.substr(0, program.size() - 1)},
      {"a byte changed in a middle page", pageChanged},
  };
  ASSERT_NO_FATAL_FAILURE(startDaemon(blocked, {}));
  for (const auto &c : cases) {
    const fs::path copy = home / "copy";
    fs::remove(copy);
    testing::writeOwned(copy, c.bytes, user, fs::perms(0755));
    AppProcess run({copy.string(), "1000"}, user, home.string());
    EXPECT_TRUE(waitFor(3, [&] { return run.killed(); })) << c.name << "\n" << log();
  }
}

// A listed program that carries its real program appended to a launcher
// other programs share (an AppImage: sleep's code, then 1 MiB of its own) is
// that payload too: the user's other program on the same launcher with
// another payload lives, while a copy of the listed one, a byte longer, dies,
// whichever list's scan sampled it first.
TEST_F(AppKillContentTest, AnotherProgramOnTheSameLauncherLivesWhileTheListedOneDies) {
  if (!inside) {
    return;
  }
  constexpr std::size_t payload = 1024 * 1024;
  const fs::path blocked = installApp("QmPackedBlocked.app", blockedBundleId, payload, 9);
  const fs::path others = installApp("QmPackedOther.app", "org.example.Other", payload, 10);
  const fs::path other = copyAsUser(others, home / "Other.AppImage");
  ASSERT_NE(readText(other), readText(blocked));
  // Metered too, a program with no payload: the list of metered apps, whose
  // scans sample no tails, takes turns with the blocked one.
  installApp("QmPlainMetered.app", meteredBundleId, 0, 11, "/usr/bin/tail");
  ASSERT_NO_FATAL_FAILURE(startDaemon(blocked, {meteredBundleId}));
  AppProcess otherRun({other.string(), "1000"}, user, home.string());
  // A copy run after it dies in a scan that judged both.
  const fs::path canary = copyAsUser(blocked, home / "canary");
  AppProcess canaryRun({canary.string(), "1000"}, user, home.string());
  ASSERT_TRUE(waitFor(10, [&] { return canaryRun.killed(); })) << log();
  const fs::path longer = home / "longer";
  testing::writeOwned(longer, readText(blocked).value_or("") + "x", user, fs::perms(0755));
  AppProcess run({longer.string(), "1000"}, user, home.string());
  EXPECT_TRUE(waitFor(3, [&] { return run.killed(); })) << log();
  EXPECT_FALSE(otherRun.ended()) << "another program on the same launcher\n" << log();
}

// Made metered, a copy one byte longer opens its session as the program does.
TEST_F(AppKillContentTest, AMeteredProgramsCopyOneByteLongerOpensItsSession) {
  if (!inside) {
    return;
  }
  const fs::path blocked = installApp("QmOtherBlocked.app", blockedBundleId, 0, 6, "/usr/bin/tail");
  const fs::path metered = installApp("QmLongerMetered.app", meteredBundleId, 0, 7);
  backend->on("POST", "/tasks/auto-track/",
              fakes::FakeReply::json(
                  {{"session_id", "longer-session"}, {"auto_track_until_epoch", 4102444800.0}}));
  backend->on("POST", "/tasks/auto-track/close/", fakes::FakeReply::json(json::object()));
  ASSERT_TRUE(startDaemonWith({.blocked = {blockedBundleId}, .metered = {meteredBundleId}}))
      << log();
  AppProcess itself({blocked.string(), "-f", "/dev/null"}, user, home.string());
  ASSERT_TRUE(waitFor(30, [&] { return itself.killed(); })) << log();
  ASSERT_TRUE(backend->requestsTo("/tasks/auto-track/").empty());
  const fs::path copy = home / "longer";
  testing::writeOwned(copy, readText(metered).value_or("") + "x", user, fs::perms(0755));
  AppProcess run({copy.string(), "1000"}, user, home.string());
  ASSERT_TRUE(backend->waitForRequests("/tasks/auto-track/", 1, std::chrono::seconds(3))) << log();
  EXPECT_EQ(json::parse(backend->requestsTo("/tasks/auto-track/").at(0).body)["app"],
            meteredBundleId);
  EXPECT_FALSE(run.ended()) << log();
}

// The kernel never reads the class and data bytes of a program's
// identification: a copy with either changed runs as the program does, and
// is the program by what it loads, sleep's 43 KB and a packed program of
// 64 MiB alike; made metered, such a copy opens its session.
TEST_F(AppKillContentTest, ACopyWithAHeaderByteTheKernelNeverReadsIsTheProgram) {
  if (!inside) {
    return;
  }
  const std::string packedId = "com.example.qmsystest.packed";
  const fs::path small = installApp("QmSmallBlocked.app", blockedBundleId, 0, 12);
  const fs::path packed = installApp("QmPackedBig.app", packedId, 64 * 1024 * 1024, 13);
  const fs::path metered =
      installApp("QmHeaderMetered.app", meteredBundleId, 0, 14, "/usr/bin/tail");
  backend->on("POST", "/tasks/auto-track/",
              fakes::FakeReply::json(
                  {{"session_id", "header-session"}, {"auto_track_until_epoch", 4102444800.0}}));
  backend->on("POST", "/tasks/auto-track/close/", fakes::FakeReply::json(json::object()));
  ASSERT_TRUE(startDaemonWith({.blocked = {blockedBundleId, packedId}, .metered = {meteredBundleId}}))
      << log();
  for (const fs::path &program : {small, packed}) {
    AppProcess itself({program.string(), "1000"}, user, home.string());
    ASSERT_TRUE(waitFor(30, [&] { return itself.killed(); })) << program << "\n" << log();
  }
  ASSERT_TRUE(backend->requestsTo("/tasks/auto-track/").empty());
  // The user's copy of `program` with the byte at `at` made `value`.
  const auto copyWith = [](const fs::path &program, long at, char value) {
    const fs::path copy = copyAsUser(program, home / "x");
    std::fstream bytes(copy, std::ios::binary | std::ios::in | std::ios::out);
    bytes.seekp(at);
    bytes.put(value);
    return copy;
  };
  struct Case {
    const char *name;
    long at;
    char value;
  };
  const std::vector<Case> cases = {
      {"class byte 1", 4, 1}, {"class byte 0", 4, 0}, {"data byte 0", 5, 0}, {"data byte 2", 5, 2}};
  for (const fs::path &program : {small, packed}) {
    for (const auto &c : cases) {
      AppProcess run({copyWith(program, c.at, c.value).string(), "1000"}, user, home.string());
      EXPECT_TRUE(waitFor(3, [&] { return run.killed(); }))
          << program.filename() << ", " << c.name << "\n" << log();
      fs::remove(home / "x");
    }
  }
  AppProcess meteredRun({copyWith(metered, 4, 1).string(), "-f", "/dev/null"}, user, home.string());
  ASSERT_TRUE(backend->waitForRequests("/tasks/auto-track/", 1, std::chrono::seconds(3))) << log();
  EXPECT_EQ(json::parse(backend->requestsTo("/tasks/auto-track/").at(0).body)["app"],
            meteredBundleId);
  EXPECT_FALSE(meteredRun.ended()) << log();
}

// A user's copy made a decoy through a writable shared mapping (a byte of
// every page changed), mapped to run while the daemon samples it, then put
// back through the same mapping, which moves none of its times: the process
// that still maps it dies within 40 s, and a copy run anew once put back
// dies within 3 s.
TEST_F(AppKillContentTest, ACopyPutBackThroughASharedMappingAfterItWasSampledIsKilled) {
  if (!inside) {
    return;
  }
  const fs::path blocked = installApp("QmPutBackBlocked.app", blockedBundleId, 0, 8);
  ASSERT_NO_FATAL_FAILURE(startDaemon(blocked, {}));
  const fs::path mapped = copyAsUser(blocked, home / "mapped");
  const fs::path runAnew = copyAsUser(blocked, home / "run-anew");
  // Flips a byte of every page of each file through one shared writable
  // mapping, then flips them back when asked, and closes the mappings.
  const std::string writer = R"(
import mmap, os, sys, time
files = [open(p, 'r+b') for p in sys.argv[1:3]]
maps = [mmap.mmap(f.fileno(), 0, mmap.MAP_SHARED, mmap.PROT_READ | mmap.PROT_WRITE) for f in files]
def flip():
    for m in maps:
        for at in range(100, len(m), 4096):
            m[at] ^= 1
flip()
open(sys.argv[3], 'w').close()
while not os.path.exists(sys.argv[4]):
    time.sleep(0.05)
flip()
for m in maps:
    m.close()
for f in files:
    f.close()
open(sys.argv[5], 'w').close()
time.sleep(1000)
)";
  const std::string mapper = R"(
import mmap, os, sys, time
fd = os.open(sys.argv[1], os.O_RDONLY)
m = mmap.mmap(fd, 0, mmap.MAP_PRIVATE, mmap.PROT_READ | mmap.PROT_EXEC)
open(sys.argv[2], 'w').close()
time.sleep(1000)
)";
  const fs::path flipped = home / "flipped";
  const fs::path putBack = home / "put-back";
  const fs::path restored = home / "restored";
  AppProcess writing({"/usr/bin/python3", "-c", writer, mapped.string(), runAnew.string(),
                      flipped.string(), putBack.string(), restored.string()},
                     user, home.string());
  ASSERT_TRUE(waitFor(10, [&] { return fs::exists(flipped) || writing.ended(); }));
  ASSERT_NE(readText(mapped), readText(blocked));
  AppProcess mapping({"/usr/bin/python3", "-c", mapper, mapped.string(), (home / "m1").string()},
                     user, home.string());
  AppProcess mappingOther(
      {"/usr/bin/python3", "-c", mapper, runAnew.string(), (home / "m2").string()}, user,
      home.string());
  ASSERT_TRUE(waitFor(10, [&] {
    return (fs::exists(home / "m1") && fs::exists(home / "m2")) || mapping.ended() ||
           mappingOther.ended();
  }));
  // A copy run after both decoys were mapped dies in a scan that sampled them.
  const fs::path canary = copyAsUser(blocked, home / "canary");
  AppProcess canaryRun({canary.string(), "1000"}, user, home.string());
  ASSERT_TRUE(waitFor(10, [&] { return canaryRun.killed(); })) << log();
  ASSERT_FALSE(mapping.ended()) << "a decoy is no copy\n" << log();
  ASSERT_FALSE(mappingOther.ended()) << "a decoy is no copy\n" << log();
  struct ::stat before {};
  ASSERT_EQ(::stat(mapped.c_str(), &before), 0);

  testing::writeOwned(putBack, "", user);
  ASSERT_TRUE(waitFor(10, [&] { return fs::exists(restored) || writing.ended(); }));
  ASSERT_EQ(readText(mapped), readText(blocked));
  ASSERT_EQ(readText(runAnew), readText(blocked));
  struct ::stat after {};
  ASSERT_EQ(::stat(mapped.c_str(), &after), 0);
  EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec) << "its change time did not move";

  AppProcess run({runAnew.string(), "1000"}, user, home.string());
  EXPECT_TRUE(waitFor(3, [&] { return run.killed(); })) << log();
  EXPECT_TRUE(waitFor(40, [&] { return mapping.killed(); })) << log();
}

} // namespace
} // namespace qm
