// One account maps thousands of files of a blocked program's size, while
// the real daemon judges every account's processes: each account's blocked
// app still goes within 3 s of its start, a metered session still ends within
// 3 s of its budget, and the mapper, which maps a copy of the blocked program
// among its decoys, is judged in the end. In the app-kill sandbox.

#include "support/AppKillSandbox.h"
#include "support/FakeBackend.h"
#include "support/MeteredSessionGrants.h"
#include "support/SandboxApps.h"
#include "support/SandboxedTest.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::AppProcess;
using testing::blockedBundleId;
using testing::meteredBundleId;
using testing::MeteredSessionGrants;
using testing::waitFor;
using testing::wallNow;
using testing::devDaemon::log;

constexpr double budgetSeconds = 4;

// What a user writes to stall a scan that reads every candidate whole: files
// of the program's size, each mapped executable. A third are holes all
// through, a third hold the program's first and last pages around a hole, and
// the rest (a thousand at most, for the memory they take) are the program
// with one byte changed in each of its pages, which only the reads of a
// sample tell from it. (The program with one byte changed in all is the
// program to a sample: a mapper that mapped it would rightly be ended at
// once, before any load was in place.) The user's own copy of the program comes last
// in the map: its place is kept first, at the top, and the copy goes there
// only once the decoys are mapped, so no scan can end the mapper before its
// load is in place, however slowly a busy machine writes the decoys.
constexpr const char *mapper = R"(
import ctypes, mmap, os, sys, time
folder, count, program, ready = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
data = open(program, 'rb').read()
size, page = len(data), 4096
libc = ctypes.CDLL(None, use_errno=True)
libc.mmap.restype = ctypes.c_void_p
libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                      ctypes.c_long]
PROT_NONE, MAP_FIXED = 0, 0x10
failed = ctypes.c_void_p(-1).value
def mapped(path, place=None):
    fd = os.open(path, os.O_RDONLY)
    flags = mmap.MAP_PRIVATE | (MAP_FIXED if place else 0)
    at = libc.mmap(place, size, mmap.PROT_READ | mmap.PROT_EXEC, flags, fd, 0)
    os.close(fd)
    if at == failed:
        sys.exit('mmap: errno %d' % ctypes.get_errno())
place = libc.mmap(None, size, PROT_NONE, mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS, -1, 0)
if place == failed:
    sys.exit('mmap: errno %d' % ctypes.get_errno())
copy = os.path.join(folder, 'copy')
open(copy, 'wb').write(data)
for i in range(count):
    path = os.path.join(folder, 'd%d' % i)
    with open(path, 'wb') as f:
        if i % 3 == 0 or (i % 3 == 2 and i >= 3000):
            f.truncate(size)
        elif i % 3 == 1:
            f.write(data[:page])
            f.seek(size - page)
            f.write(data[-page:])
        else:
            changed = bytearray(data)
            for at in range(page // 2, size, page):
                changed[at] ^= 1
            f.write(changed)
    mapped(path)
mapped(copy, place)
open(ready, 'w').close()
time.sleep(600)
)";

class AppKillScanLoadTest : public testing::AppKillSandbox {
protected:
  void mapDecoysWhileEveryAccountIsJudged(int decoys) {
    testing::addLocalUser("qmkid", 1001);
    testing::addLocalUser("qmother", 1002);
    const fs::path blocked =
        testing::makeApp("QmSysTestBlocked.app", blockedBundleId, "qm-blocked");
    testing::writeProgram(blocked, "qm-blocked build 77");
    const fs::path metered =
        testing::makeApp("QmSysTestMetered.app", meteredBundleId, "qm-metered");
    testing::writeProgram(metered, "qm-metered, a build of its own");
    const fs::path home = "/home/qmkid";
    testing::writeOwned(home / "mapper.py", mapper, 1001);
    fs::create_directories(home / "decoys");
    ::chown((home / "decoys").c_str(), 1001, 1001);

    MeteredSessionGrants sessions(*backend, "load-session", budgetSeconds);
    ASSERT_TRUE(startDaemonWith({.blocked = {blockedBundleId}, .metered = {meteredBundleId}}))
        << log();

    AppProcess mapping({"/usr/bin/python3", (home / "mapper.py").string(),
                        (home / "decoys").string(), std::to_string(decoys), blocked.string(),
                        (home / "ready").string()},
                       1001, home.string());
    ASSERT_TRUE(waitFor(60, [&] { return fs::exists(home / "ready") || mapping.ended(); }));
    ASSERT_FALSE(mapping.ended()) << (mapping.killed() ? "the mapper was killed before it mapped its decoys"
                                                       : "the mapper could not map its decoys")
                                  << "\n" << log();

    // Each account's blocked app, and another account's metered app.
    AppProcess own({blocked.string(), "1000"}, 1001, home.string());
    AppProcess others({blocked.string(), "1000"}, 1002, "/home/qmother");
    AppProcess meteredApp({metered.string(), "1000"}, 1002, "/home/qmother");
    const double started = wallNow();
    EXPECT_TRUE(waitFor(3, [&] { return own.killed() && others.killed(); }))
        << "started at " << std::to_string(started) << "\n"
        << log();

    // Granted, not only asked: the backend records an open before it answers.
    ASSERT_TRUE(waitFor(10, [&] { return sessions.count() >= 1; })) << log();
    const std::optional<double> end = sessions.lastBudgetEnd();
    ASSERT_TRUE(end);
    ASSERT_TRUE(backend->waitForRequests(
        "/tasks/auto-track/close/", 1,
        std::chrono::milliseconds(static_cast<int>((*end + 3 - wallNow()) * 1000))))
        << log();
    EXPECT_LE(wallNow(), *end + 3);
    EXPECT_TRUE(waitFor(std::max(0.5, *end + 3 - wallNow()), [&] { return meteredApp.killed(); }))
        << log();

    // Every file the mapper maps is judged in the end, its copy among them.
    EXPECT_TRUE(waitFor(90, [&] { return mapping.killed(); })) << log();
  }
};

TEST_F(AppKillScanLoadTest, ThreeThousandDecoysHoldBackNoAccountsKillsOrMetering) {
  if (!inside) {
    return;
  }
  // QM_KILL_SCAN_DECOYS sets another number: 30,000 passes too, in about a
  // minute, mostly spent judging them all; too long for every run.
  const char *decoys = std::getenv("QM_KILL_SCAN_DECOYS");
  mapDecoysWhileEveryAccountIsJudged(decoys ? std::atoi(decoys) : 3000);
}

} // namespace
} // namespace qm
