#include "platform/linux/ContentFilterObservation.h"

#include "platform/ContentFilterUnit.h"
#include "platform/fakes/FakeServiceControl.h"

#include <gtest/gtest.h>

namespace qm::platform {
namespace {

// The filter is on only with its unit active and every jump into its chains
// in place; the rules are not asked about while the unit is not active.
TEST(ContentFilterObservationTest, OnNeedsTheActiveUnitAndEveryJump) {
  struct Case {
    const char *name;
    ServiceControl::ShowResult unit;
    int missingJump; // -1: all in place
    bool on;
  };
  const ServiceControl::UnitState active{"loaded", "enabled", "active"};
  const ServiceControl::UnitState inactive{"loaded", "enabled", "inactive"};
  const Case cases[] = {
      {"active, rules in place", active, -1, true},
      {"active, the queue jump gone", active, 0, false},
      {"active, the reject jump gone", active, 3, false},
      {"inactive", inactive, -1, false},
      {"unreadable", ServiceControl::Failure{"time-out"}, -1, false},
  };
  for (const auto &c : cases) {
    FakeServiceControl services;
    services.answer = [&](const std::string &) { return c.unit; };
    std::vector<IptablesRules::Command> ran;
    const auto run = [&](const IptablesRules::Command &command) {
      ran.push_back(command);
      return static_cast<int>(ran.size()) - 1 == c.missingJump ? 1 : 0;
    };
    EXPECT_EQ(contentFilterSeenOn(services, run, 2), c.on) << c.name;
    EXPECT_EQ(services.units, std::vector<std::string>{kContentFilterUnit}) << c.name;
    const bool unitActive = std::holds_alternative<ServiceControl::UnitState>(c.unit) &&
                            std::get<ServiceControl::UnitState>(c.unit).activeState == "active";
    EXPECT_EQ(ran.empty(), !unitActive) << c.name;
  }
  const auto checks = IptablesRules::checkCommands(false);
  ASSERT_EQ(checks.size(), 4u);
  EXPECT_EQ(checks[0], (IptablesRules::Command{"iptables", "-w", "-t", "mangle", "-C", "OUTPUT",
                                               "-j", "sievelark-out"}));
}

} // namespace
} // namespace qm::platform
