// The real daemon judging a user's copies of listed programs by their
// content, as a user who knows how it reads would hide one: a copy too big to
// read in one tick, touched every second; a fresh copy among thousands of
// decoys, each mapped by a process of its own and touched every second. In
// the app-kill sandbox.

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

// An app folder's program: sleep's code, then `padding` bytes no two apps
// share (a program ignores what follows its code), root's as installed.
fs::path installApp(const std::string &folder, const std::string &id, std::size_t padding,
                    std::uint64_t seed) {
  const fs::path program = testing::makeApp(folder, id, "qm-app");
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
  const fs::path metered = installApp("QmBigMetered.app", meteredBundleId, bigPadding, 2);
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
  AppProcess meteredRun({meteredCopy.string(), "1000"}, user, home.string());
  ASSERT_TRUE(backend->waitForRequests("/tasks/auto-track/", 1, std::chrono::seconds(3))) << log();
  EXPECT_EQ(json::parse(backend->requestsTo("/tasks/auto-track/").at(0).body)["app"],
            meteredBundleId);
  EXPECT_FALSE(meteredRun.ended()) << log();
  EXPECT_FALSE(touching.ended());
}

// Decoys of the program (its size, its first and last pages, no holes, four
// bytes of its middle changed), each mapped by its own process and touched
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

} // namespace
} // namespace qm
