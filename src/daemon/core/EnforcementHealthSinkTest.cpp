/*
 * Runs messages through the health sink and checks that they are logged unchanged, and that the
 * crash reporter receives just those that begin with the prefix.
 */
#include "daemon/core/EnforcementHealthSink.h"

#include "platform/fakes/FakeCrashReporter.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace qm {
namespace {

TEST(EnforcementHealthSinkTest, LogsEveryMessageAndCapturesOnlyHealthMessages) {
  struct Case {
    std::string message;
    bool captured;
  };
  // The match is case-sensitive and tied to the first character: the bare prefix counts, but a
  // leading blank or the prefix further along does not.
  const std::vector<Case> cases = {
      {"ENFORCEMENT-HEALTH: FAILED to write filter_state temp at /x", true},
      {"ENFORCEMENT-HEALTH", true},
      {"removal: handover recorded; ENFORCEMENT-HEALTH follows", false},
      {" ENFORCEMENT-HEALTH: leading blank", false},
      {"enforcement-health: lower case", false},
      {"", false},
  };
  for (const Case &c : cases) {
    // A fresh reporter and log for each case keep earlier captures out of the comparison.
    auto reporter = std::make_shared<platform::FakeCrashReporter>();
    std::vector<std::string> logged;
    const log::Sink sink = EnforcementHealthSink::make(
        reporter, [&](std::string_view line) { logged.emplace_back(line); });

    sink(c.message);

    EXPECT_EQ(logged, std::vector<std::string>{c.message});
    EXPECT_EQ(reporter->captured(),
              c.captured ? std::vector<std::string>{c.message} : std::vector<std::string>{})
        << c.message;
  }
}

} // namespace
} // namespace qm
