#include "platform/linux/ContentFilterObservation.h"

#include "platform/ContentFilterUnit.h"
#include "platform/fakes/FakeCommandRunner.h"
#include "platform/fakes/FakeServiceControl.h"
#include "platform/linux/IptablesRules.h"

#include <gtest/gtest.h>

namespace qm::platform {
namespace {

const ServiceControl::UnitState activeUnit{"loaded", "enabled", "active"};

// The filter is on only with its unit active and every jump into its chains
// in place; the rules are not asked about while the unit is not active.
TEST(ContentFilterObservationTest, OnNeedsTheActiveUnitAndEveryJump) {
  struct Case {
    const char *name;
    ServiceControl::ShowResult unit;
    int missingJump; // -1: all in place
    bool on;
  };
  const ServiceControl::UnitState inactive{"loaded", "enabled", "inactive"};
  const Case cases[] = {
      {"active, rules in place", activeUnit, -1, true},
      {"active, the queue jump gone", activeUnit, 0, false},
      {"active, the reject jump gone", activeUnit, 3, false},
      {"inactive", inactive, -1, false},
      {"unreadable", ServiceControl::Failure{"time-out"}, -1, false},
  };
  for (const auto &c : cases) {
    FakeServiceControl services;
    services.answer = [&](const std::string &) { return c.unit; };
    FakeCommandRunner commands;
    commands.answer = [&](const std::vector<std::string> &) {
      return CommandResult{static_cast<int>(commands.calls.size()) - 1 == c.missingJump ? 1 : 0,
                           ""};
    };
    EXPECT_EQ(contentFilterSeenOn(services, commands, 2), c.on) << c.name;
    EXPECT_EQ(services.units, std::vector<std::string>{kContentFilterUnit}) << c.name;
    const bool unitActive = std::holds_alternative<ServiceControl::UnitState>(c.unit) &&
                            std::get<ServiceControl::UnitState>(c.unit).activeState == "active";
    EXPECT_EQ(commands.calls.empty(), !unitActive) << c.name;
    for (const auto &call : commands.calls) {
      EXPECT_EQ(call.argv.front(), "/usr/sbin/iptables") << c.name;
    }
  }
  const auto checks = IptablesRules::checkCommands(false);
  ASSERT_EQ(checks.size(), 4u);
  EXPECT_EQ(checks[0], (IptablesRules::Command{"iptables", "-w", "-t", "mangle", "-C", "OUTPUT",
                                               "-j", "sievelark-out"}));
}

// A hung iptables (its lock held, say) must not hold the look for ever: the
// checks share the look's time limit, each is run for no longer than what is
// left of it, one that times out counts as a jump gone, and none is started
// once the time is up.
TEST(ContentFilterObservationTest, TheRuleChecksEndWithinTheLooksTimeLimit) {
  struct Case {
    const char *name;
    double secondsPerCheck; // what each check takes on the clock
    int status;             // each check's exit status
    bool on;
    std::size_t checksRun;
  };
  const Case cases[] = {
      {"quick checks", 0.5, 0, true, 4},
      {"a check that timed out", 5, CommandResult::kTimedOut, false, 1},
      {"slow checks run out of time", 2, 0, false, 3},
  };
  for (const auto &c : cases) {
    FakeServiceControl services;
    services.answer = [](const std::string &) { return activeUnit; };
    double now = 100;
    FakeCommandRunner commands;
    commands.answer = [&](const std::vector<std::string> &) {
      now += c.secondsPerCheck;
      return CommandResult{c.status, ""};
    };
    EXPECT_EQ(contentFilterSeenOn(services, commands, 5, [&] { return now; }), c.on) << c.name;
    ASSERT_EQ(commands.calls.size(), c.checksRun) << c.name;
    double started = 100;
    for (const auto &call : commands.calls) {
      EXPECT_GT(call.timeoutSeconds, 0) << c.name;
      EXPECT_LE(started + call.timeoutSeconds, 105) << c.name;
      started += c.secondsPerCheck;
    }
  }
}

} // namespace
} // namespace qm::platform
