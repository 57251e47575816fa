/*
 * Checks the version policy from parsing to wording without a daemon: plain strings go in, and the
 * kind, menu title, prompt and log line are compared. One table runs many installed versions
 * against the shipped 1.1.0; the other tests fix the exact texts and the limits of parseVersion
 * and isOlder.
 */
#include "app/device-setup/DaemonUpgradePolicy.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using namespace DaemonUpgradePolicy;
using Kind = Decision::Kind;

TEST(DaemonUpgradePolicyTest, DecidesAgainstTheShippedVersion) {
  struct Case {
    std::optional<std::string> installed;
    Kind kind;
    const char *menuTitle;
  };
  // The row with white space compares as equal, yet its title keeps the space and the line break,
  // because only the parser trims. The unknown rows each break one parsing rule: a suffix, a
  // prefix, a fifth part, an empty part, no text, a digit outside ASCII, a sign and a number
  // beyond 64 bits.
  const std::vector<Case> cases = {
      {"1.1.0", Kind::current, "\u2713 Blocking Service 1.1.0"},
      {"1.1", Kind::current, "\u2713 Blocking Service 1.1"},
      {" 1.1.0\n", Kind::current, "\u2713 Blocking Service  1.1.0\n"},
      {"1.0.9", Kind::upgrade, "\u26A0 Update Blocking Service to 1.1.0\u2026"},
      {std::nullopt, Kind::upgrade, "\u26A0 Update Blocking Service to 1.1.0\u2026"},
      {"1.2", Kind::newerInstalled, "\u2713 Blocking Service 1.2"},
      {"1.1.0-beta", Kind::unknown, "\u2713 Blocking Service"},
      {"v1.1.0", Kind::unknown, "\u2713 Blocking Service"},
      {"1.1.0.0.0", Kind::unknown, "\u2713 Blocking Service"},
      {"1..0", Kind::unknown, "\u2713 Blocking Service"},
      {"", Kind::unknown, "\u2713 Blocking Service"},
      {"1.\u0661.0", Kind::unknown, "\u2713 Blocking Service"},
      {"+1.1.0", Kind::unknown, "\u2713 Blocking Service"},
      {"1.99999999999999999999", Kind::unknown, "\u2713 Blocking Service"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.installed.value_or("(none)"));
    const auto decision = decide("1.1.0", c.installed);
    EXPECT_EQ(decision.kind, c.kind);
    EXPECT_EQ(decision.menuTitle(), c.menuTitle);
    // Ties the prompt to the kind in both directions: text for an upgrade, none for the rest.
    EXPECT_EQ(decision.upgradePrompt().empty(), c.kind != Kind::upgrade);
  }
  EXPECT_EQ(decide("x", "1.0").kind, Kind::unknown);
  // A missing installed version would normally mean an upgrade; here the unreadable shipped
  // version has to win, and the missing one becomes an empty string.
  EXPECT_EQ(decide("x", std::nullopt), Decision::unknown("", "x"));
}

TEST(DaemonUpgradePolicyTest, TextsOfEachDecision) {
  EXPECT_EQ(
      decide("1.1.0", "1.0.9").upgradePrompt(),
      "Corvanta 1.1.0 is installed, but the blocking service on this computer is still version "
      "1.0.9. Updating it takes a few seconds and asks for your administrator password.");
  EXPECT_EQ(decide("1.1.0", std::nullopt).upgradePrompt(),
            "Corvanta 1.1.0 is installed, but the blocking service on this computer is an older "
            "version. Updating it takes a few seconds and asks for your administrator password.");
  EXPECT_EQ(decide("1.1.0", std::nullopt).logLine(),
            "[DaemonUpgrade] daemon pre-6151 (no version) is older than the bundled 1.1.0: "
            "offering the admin-prompt reinstall");
  EXPECT_EQ(decide("1.1.0", "1.1.0").logLine(), "[DaemonUpgrade] daemon 1.1.0 is current");
  EXPECT_EQ(decide("1.1.0", "2").logLine(),
            "[DaemonUpgrade] daemon 2 is newer than the bundled 1.1.0: leaving it alone");
  EXPECT_EQ(decide("1.1.0", "x").logLine(),
            "[DaemonUpgrade] cannot compare daemon 'x' with bundled '1.1.0': leaving it alone");
}

TEST(DaemonUpgradePolicyTest, ParsesAndOrdersVersions) {
  EXPECT_EQ(parseVersion(" 2 "), (std::vector<std::int64_t>{2}));
  EXPECT_EQ(parseVersion("1.2.3.4"), (std::vector<std::int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(parseVersion("9223372036854775807"), (std::vector<std::int64_t>{9223372036854775807}));
  // One above the largest signed 64-bit value, which the line before accepts.
  EXPECT_FALSE(parseVersion("9223372036854775808"));
  EXPECT_FALSE(parseVersion("1."));
  EXPECT_FALSE(isOlder({1, 2}, {1, 2, 0}));
  EXPECT_TRUE(isOlder({1, 2}, {1, 2, 1}));
  // A longer list does not win by its length: 3 against 2 settles it before the 9.
  EXPECT_FALSE(isOlder({1, 3}, {1, 2, 9}));
}

} // namespace
} // namespace qm
