/*
 * Checks both halves of an administrator run without starting pkexec: a fake runner records the
 * command lines that run builds, and outcomeOf is given made-up results directly. The expected
 * arguments are spelled out, so a changed flag or default path fails the test.
 */
#include "platform/linux/PkexecAdminRunner.h"

#include "platform/fakes/FakeCommandRunner.h"

#include <gtest/gtest.h>

namespace qm::platform {
namespace {

TEST(PkexecAdminRunnerTest, RunsTheFixedHelperWithOnlyTheVerbAndItsFlags) {
  FakeCommandRunner commands;
  PkexecAdminRunner runner(commands);
  runner.run(AdminVerb::installDaemon, {AdminFlag::markerWasAbsent, AdminFlag::programWasPresent},
             600);
  runner.run(AdminVerb::activateFilter, {}, 300);
  runner.run(AdminVerb::removeFilter, {}, 300);
  // Stops the test here if a call is absent, before the indexing below.
  ASSERT_EQ(commands.calls.size(), 3u);
  const std::string helper = "/usr/libexec/quillmarch/quillmarch-admin-helper";
  EXPECT_EQ(commands.calls[0].argv,
            (std::vector<std::string>{"/usr/bin/pkexec", helper, "--install-daemon",
                                      "--marker-was-absent", "--program-was-present"}));
  EXPECT_EQ(commands.calls[0].timeoutSeconds, 600);
  EXPECT_EQ(commands.calls[1].argv,
            (std::vector<std::string>{"/usr/bin/pkexec", helper, "--activate-filter"}));
  EXPECT_EQ(commands.calls[2].argv,
            (std::vector<std::string>{"/usr/bin/pkexec", helper, "--remove-filter"}));
}

// Statuses 0, 126 and 127 and the time-out ignore the output. The others show it trimmed, so
// output of only line breaks and spaces becomes "Unknown error", and the escape byte 0x1b turns
// into the four visible characters \x1b.
TEST(PkexecAdminRunnerTest, MapsExitStatusesToOutcomes) {
  const struct {
    CommandResult result;
    AdminRunOutcome outcome;
  } cases[] = {
      {{0, "anything"}, AdminRunOutcome::succeeded()},
      {{126, "Error executing command as another user: Request dismissed\n"},
       AdminRunOutcome::cancelled()},
      {{127, "Error executing command as another user: Not authorized\n"},
       AdminRunOutcome::failed(PkexecAdminRunner::kNotAuthorisedText)},
      {{CommandResult::kTimedOut, ""}, AdminRunOutcome::failed(PkexecAdminRunner::kTimedOutText)},
      {{75, "  Corvanta is still removing its blocking service from this computer. Try again in a "
            "minute.\n"},
       AdminRunOutcome::failed(
           "Corvanta is still removing its blocking service from this computer. "
           "Try again in a minute.")},
      {{1, "\n \n"}, AdminRunOutcome::failed("Unknown error")},
      {{3, "bad\x1b[2Jtext"}, AdminRunOutcome::failed("bad\\x1b[2Jtext")},
  };
  // The status is printed on a mismatch, to tell which row failed.
  for (const auto &c : cases) {
    EXPECT_EQ(PkexecAdminRunner::outcomeOf(c.result), c.outcome) << c.result.status;
  }
}

} // namespace
} // namespace qm::platform
