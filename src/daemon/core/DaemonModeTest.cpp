/*
 * Pins down how text and environment values select a mode, which paths each mode gets, and when
 * the environment is read. The mode must stay fixed after its first read, while the base URL must
 * follow the environment at each call. ScopedEnv sets the variables for the length of a scope.
 */
#include "daemon/core/DaemonMode.h"

#include "daemon/core/BuildSettings.h"

#include "support/ScopedEnv.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <unordered_set>

namespace qm {
namespace {

using fakes::ScopedEnv;

TEST(DaemonModeTest, FromRawValueAcceptsOnlyExactText) {
  EXPECT_EQ(DaemonMode::fromRawValue("prod"), DaemonMode::prod);
  EXPECT_EQ(DaemonMode::fromRawValue("dev"), DaemonMode::dev);
  // Near misses in case, spacing and length: nothing is trimmed, folded or matched by prefix.
  for (const char *text : {"", "DEV", "Prod", " dev", "dev ", "development"}) {
    EXPECT_EQ(DaemonMode::fromRawValue(text), std::nullopt) << '"' << text << '"';
  }
}

TEST(DaemonModeTest, EnvironmentSelectsDevOnlyForExactlyDev) {
  EXPECT_EQ(DaemonMode::fromEnvironmentValue("dev"), DaemonMode::dev);
  // Unlike fromRawValue, unknown text is no error here: "staging" gives prod.
  for (const char *value : {"DEV", "Dev", " dev", "dev\n", "", "prod", "staging"}) {
    EXPECT_EQ(DaemonMode::fromEnvironmentValue(value), DaemonMode::prod) << '"' << value << '"';
  }
  // getenv returns null for an absent variable.
  EXPECT_EQ(DaemonMode::fromEnvironmentValue(nullptr), DaemonMode::prod);
}

TEST(DaemonModeTest, CurrentIsFixedAtFirstRead) {
  const DaemonMode first = DaemonMode::current();
  // Picks the opposite of whatever mode the process already has, so the test proves something
  // under either setting.
  ScopedEnv flipped(DaemonMode::environmentVariable, first == DaemonMode::dev ? "prod" : "dev");
  EXPECT_EQ(DaemonMode::current(), first);
}

// The paths are spelled out rather than built from the code's own constants, so a change to a
// base, a suffix or an ending fails here.
TEST(DaemonModeTest, PathsPerMode) {
  const DaemonMode prod = DaemonMode::prod;
  const DaemonMode dev = DaemonMode::dev;
  EXPECT_EQ(prod.rawValue(), "prod");
  EXPECT_EQ(dev.rawValue(), "dev");
  EXPECT_EQ(prod.stateDirectory(), "/Library/Application Support/Quillmarch");
  EXPECT_EQ(dev.stateDirectory(), "/Library/Application Support/Quillmarch.dev");
  EXPECT_EQ(prod.statePath(), "/Library/Application Support/Quillmarch/state.json");
  EXPECT_EQ(dev.statePath(), "/Library/Application Support/Quillmarch.dev/state.json");
  EXPECT_EQ(prod.logPath(), "/var/log/quillmarch-daemon.log");
  EXPECT_EQ(dev.logPath(), "/var/log/quillmarch-daemon.dev.log");
  EXPECT_EQ(prod.socketPath(), "/var/run/com.corvanta.daemon.sock");
  EXPECT_EQ(dev.socketPath(), "/var/run/com.corvanta.daemon.dev.sock");
  EXPECT_EQ(prod.lockPath(), "/var/run/com.corvanta.daemon.lock");
  EXPECT_EQ(dev.lockPath(), "/var/run/com.corvanta.daemon.dev.lock");
}

TEST(DaemonModeTest, EqualityAndHashFollowRawValue) {
  // Three entries, two of them dev. The set collapses them only if equal modes also hash alike:
  // the hash uses rawValue, while equality goes through the conversion to Value.
  std::unordered_set<DaemonMode> modes{DaemonMode::prod, DaemonMode::dev,
                                       *DaemonMode::fromRawValue("dev")};
  EXPECT_EQ(modes.size(), 2u);
  EXPECT_NE(DaemonMode(DaemonMode::prod), DaemonMode(DaemonMode::dev));
}

TEST(DaemonModeTest, DefaultBaseURLReadsTheEnvironmentAtEachCall) {
  const std::string builtIn(BuildSettings::productionAPIBaseURL);
  {
    ScopedEnv unset(DaemonMode::apiURLVariable, nullptr);
    EXPECT_EQ(DaemonMode::defaultBaseURL(), builtIn);
  }
  {
    // A variable that is set but empty counts as absent.
    ScopedEnv empty(DaemonMode::apiURLVariable, "");
    EXPECT_EQ(DaemonMode::defaultBaseURL(), builtIn);
  }
  {
    ScopedEnv local(DaemonMode::apiURLVariable, "http://127.0.0.1:8080/api");
    // The value comes back unchanged, with no check of scheme or host.
    EXPECT_EQ(DaemonMode::defaultBaseURL(), "http://127.0.0.1:8080/api");
  }
  EXPECT_TRUE(builtIn.starts_with("https://"));
}

} // namespace
} // namespace qm
