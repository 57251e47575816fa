/*
 * Checks that action texts are read back only on an exact match, then drives one gate through a
 * sequence. Each step there relies on what the earlier ones left in the gate, so the order of the
 * calls matters.
 */
#include "app/health/DeviceSetupActionGate.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using Action = DeviceSetupAction;
using Decision = DeviceSetupActionGate::Decision;

TEST(DeviceSetupActionTest, RawValuesReadOnlyExactly) {
  for (const Action action : kDeviceSetupActions) {
    EXPECT_EQ(deviceSetupActionFromRaw(rawValue(action)), action);
  }
  EXPECT_EQ(rawValue(Action::openFilterSettings), "setup_open_filter_settings");
  for (const char *text : {"setup_install_daemon ", "SETUP_INSTALL_DAEMON", "", "install"}) {
    EXPECT_EQ(deviceSetupActionFromRaw(text), std::nullopt) << text;
  }
}

TEST(DeviceSetupActionGateTest, RefusesRepeatsAndUnavailableActions) {
  const DeviceSetupAvailability all{true, true, true, true};
  DeviceSetupActionGate gate;
  EXPECT_EQ(gate.decide(Action::activateFilter, all, 0), Decision::perform);
  EXPECT_EQ(gate.inFlight, Action::activateFilter);
  EXPECT_EQ(gate.decide(Action::installDaemon, all, 1), Decision::ignoredInFlight);
  EXPECT_EQ(gate.decide(Action::openFilterSettings, all, 1), Decision::perform);
  EXPECT_EQ(gate.inFlight, Action::activateFilter);
  gate.finish(false, 2);
  // A failure clears both fields, which leaves the gate equal to a new one.
  EXPECT_EQ(gate, DeviceSetupActionGate{});

  EXPECT_EQ(gate.decide(Action::installDaemon, all, 10), Decision::perform);
  gate.finish(true, 10);
  EXPECT_EQ(gate.decide(Action::installDaemon, all, 11.9), Decision::ignoredDuplicate);
  // The duplicate guard holds installDaemon only, so updateDaemon gets past it and is stopped by
  // the empty availability.
  EXPECT_EQ(gate.decide(Action::updateDaemon, {}, 11.9), Decision::ignoredUnavailable);
  // 12.0 - 10 is exactly kDuplicateSeconds, and the guard needs less than that.
  EXPECT_EQ(gate.decide(Action::installDaemon, all, 12.0), Decision::perform);
  gate.finish(true, 12.0);
  EXPECT_EQ(gate.decide(Action::openFilterSettings, {}, 12.5), Decision::ignoredUnavailable);
  // Opening the settings never sets the duplicate guard.
  EXPECT_EQ(gate.decide(Action::openFilterSettings, all, 12.5), Decision::perform);
  // Opening the settings never goes in flight, so finish() has nothing of it to record.
  EXPECT_EQ(gate.decide(Action::openFilterSettings, all, 12.6), Decision::perform);
  EXPECT_EQ(gate.lastFinished->action, Action::installDaemon);
  // Finishing with nothing in flight changes nothing.
  gate.finish(false, 13);
  EXPECT_TRUE(gate.lastFinished.has_value());
}

} // namespace
} // namespace qm
