// The real daemon's boot over planted removal markers: a valid committed
// marker boots it inert with the EMPTY filter state; anything else is never
// evidence of a removal, and the daemon enforces.

#include "daemon/core/BlockingState.h"
#include "daemon/dns/FilterStateWriter.h"
#include "support/FakeBackend.h"
#include "support/SandboxedTest.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::DaemonProcess;
using testing::readText;
using testing::waitFor;

// Passed to enterSandbox along with the sandbox script, before the test touches any of the system
// paths below.
constexpr const char *innerVariable = "QM_REMOVAL_BOOT_TEST_INNER";
const fs::path supportDir = "/Library/Application Support";
const fs::path stateDir = supportDir / "Quillmarch.dev";
// The marker sits beside the state folder, not in it, so a case can plant or replace one without
// disturbing the other.
const fs::path markerPath = supportDir / "Quillmarch.dev.removing";
const fs::path flagPath = stateDir / "removal-requested";
const fs::path logPath = "/var/log/quillmarch-daemon.dev.log";

// Builds the marker's JSON by joining text, with nothing escaped, so flavour and phase must be
// plain words. marker("dev", "committed", 4) differs from the accepted marker only in starting
// with "v":4.
std::string marker(const std::string &flavour, const std::string &phase, int version = 5) {
  return R"({"v":)" + std::to_string(version) + R"(,"flavour":")" + flavour + R"(","phase":")" +
         phase + R"(","actionIds":[1],"checkpoints":{},"acks":{}})";
}

// Replaces whatever the file held. The temporary stream closes at the end of the statement, so the
// text is written out before the daemon starts. The parent folder must already exist, as a stream
// creates none.
void plant(const fs::path &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Looks at the entry itself without following a link, so even a link with a missing target counts
// as present.
bool entryExists(const fs::path &path) { return fs::exists(fs::symlink_status(path)); }

// Finds markers renamed aside by their prefix alone, since the cases fix no ending after
// ".invalid.". The support folder must exist, or the iterator throws.
std::vector<fs::path> asideMarkers() {
  std::vector<fs::path> found;
  for (const auto &entry : fs::directory_iterator(supportDir)) {
    if (entry.path().filename().string().starts_with("Quillmarch.dev.removing.invalid.")) {
      found.push_back(entry.path());
    }
  }
  return found;
}

class RemovalBootSandboxTest : public ::testing::Test {
protected:
  // The test body must return while inside is false, because it empties the support folder and
  // deletes the log at their real paths.
  void SetUp() override { testing::enterSandbox(inside, innerVariable, QM_SANDBOX_SCRIPT); }
  bool inside = false;
};

TEST_F(RemovalBootSandboxTest, PlantedMarkersDecideWhetherTheDaemonBootsInert) {
  if (!inside) {
    return;
  }
  fakes::FakeBackend backend;
  // Ends at the open bracket so that each case can append its own phase, as in "committed)" or
  // "removing)".
  const std::string inert = "removal boot: committed marker (phase ";
  const std::string enforcing = "; booting ENFORCING";
  // Each refused marker departs from the accepted one in a single respect. The oversized one, for
  // example, is valid JSON followed by 262144 spaces, which JSON permits, so only its length can
  // get it refused. An empty logLines leaves a case to the checks on state, flag and marker.
  const struct {
    const char *name;
    std::function<void()> plantMarker;
    bool staleFlag;
    bool tokenInState;
    bool bootsInert;
    std::vector<std::string> logLines;
    std::function<bool()> markerAfter;
  } cases[] = {
      {"committed",
       [] { plant(markerPath, marker("dev", "committed")); },
       false,
       false,
       true,
       {inert + "committed); removal-requested re-asserted; the engine boots INERT",
        "start: committed removal on disk → booting INERT"},
       [] { return fs::is_regular_file(markerPath); }},
      {"removing",
       [] { plant(markerPath, marker("dev", "removing")); },
       true,
       false,
       true,
       {inert + "removing); removal-requested re-asserted; the engine boots INERT"},
       [] { return fs::is_regular_file(markerPath); }},
      {"old version",
       [] { plant(markerPath, marker("dev", "committed", 4)); },
       true,
       false,
       false,
       {"is not a v5 dev marker; renamed aside to " + markerPath.string() + ".invalid.",
        "removal-contract stale flag cleared at boot"},
       [] { return !entryExists(markerPath) && asideMarkers().size() == 1; }},
      {"other flavour",
       [] { plant(markerPath, marker("prod", "committed")); },
       false,
       false,
       false,
       {"is not a v5 dev marker; renamed aside to", enforcing},
       [] { return !entryExists(markerPath) && asideMarkers().size() == 1; }},
      {"oversized",
       [] { plant(markerPath, marker("dev", "committed") + std::string(262144, ' ')); },
       false,
       false,
       false,
       {"is not a v5 dev marker; renamed aside to"},
       [] { return !entryExists(markerPath) && asideMarkers().size() == 1; }},
      {"directory",
       [] { fs::create_directory(markerPath); },
       true,
       false,
       false,
       {"removal-contract stale flag cleared at boot"},
       [] { return fs::is_directory(fs::symlink_status(markerPath)); }},
      {"link",
       [] {
         // The target holds a marker that would be accepted as a plain file, so the link alone
         // decides the outcome. It lies in the state folder, which must therefore exist before
         // plantMarker runs.
         plant(stateDir / "elsewhere.json", marker("dev", "committed"));
         fs::create_symlink(stateDir / "elsewhere.json", markerPath);
       },
       false,
       false,
       false,
       {},
       [] { return fs::is_symlink(markerPath); }},
      {"not owned by root",
       [] {
         // The content is valid, so only the owner differs from the committed case.
         plant(markerPath, marker("dev", "committed"));
         EXPECT_EQ(::chown(markerPath.c_str(), 1000, 1000), 0);
       },
       true,
       false,
       false,
       {"is not protected (it must be a regular file owned by root, in folders only root can "
        "change); left in place, not evidence; booting ENFORCING",
        "removal-contract stale flag cleared at boot"},
       [] { return fs::is_regular_file(markerPath) && asideMarkers().empty(); }},
      {"stale flag alone",
       [] {},
       true,
       false,
       false,
       {"ENFORCEMENT-HEALTH removal-contract stale flag cleared at boot (no committed marker): "
        "enforcing normally"},
       [] { return !entryExists(markerPath); }},
      {"state with a token",
       [] {},
       false,
       true,
       false,
       {"removal: enrollment marker written (boot: state.json carries enrollment evidence)"},
       [] { return fs::is_regular_file(stateDir / "enrolled"); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(supportDir);
    // Clears the state folder, markers and renamed copies of the previous case; otherwise
    // asideMarkers().size() == 1 would count older copies too.
    for (const auto &entry : fs::directory_iterator(supportDir)) {
      fs::remove_all(entry.path());
    }
    // A log left from the previous case could satisfy the wait for " running (pid " at once and
    // supply lines this boot never wrote.
    fs::remove(logPath);
    fs::create_directories(stateDir);
    c.plantMarker();
    if (c.staleFlag) {
      plant(flagPath, "");
    }
    if (c.tokenInState) {
      BlockingState state;
      state.authToken = "system-test-token";
      state.shouldBlock = false;
      ASSERT_TRUE(BlockingState::writeChecked(state, (stateDir / "state.json").string()));
    }
    {
      // The inner block ends the DaemonProcess object's life before the log and files are checked.
      DaemonProcess daemon(QM_DAEMON_PATH, backend.baseURL());
      ASSERT_TRUE(waitFor(20, [] {
        const auto log = readText(logPath);
        return log && log->find(" running (pid ") != std::string::npos;
      })) << readText(logPath).value_or("(no log)");
    }
    const std::string log = readText(logPath).value_or("");
    for (const std::string &line : c.logLines) {
      EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    // The inert lines say "boots INERT", which this search does not match, so the removing case
    // must also log a "booting INERT" line that its own list omits.
    EXPECT_EQ(log.find("booting INERT") != std::string::npos, c.bootsInert) << log;
    EXPECT_EQ(FilterStateWriter::isEmptyTerminal((stateDir / "filter_state.json").string()),
              c.bootsInert);
    // The flag must follow the boot decision, not what was planted: committed starts without it
    // and must end with it, while old version starts with it and must end without.
    EXPECT_EQ(fs::is_regular_file(flagPath), c.bootsInert);
    EXPECT_TRUE(c.markerAfter());
  }
}

} // namespace
} // namespace qm
