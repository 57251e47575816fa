/*
 * Checks the page JSON as a whole and at its edges, along with the menu title, the rounding, the
 * state key and the script. Small helpers build a daemon and a filter from readings with chosen
 * times, and each test then asks for the page state at its own `now`, so ages and staleness follow
 * from plain subtraction. The filter table sends every row through the page state, the
 * availability and the menu title, so the three are held to the same answer.
 */
#include "app/health/DeviceSetupPageState.h"
#include "app/health/ContentFilterMenuTitle.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using json::Json;
using Record = FilterHealth::ExtensionRecord;
using MenuAction = ContentFilterMenuItem::Action;

const ExtensionVersionOrder::Version kBundled{"1.1.0", "110"};

DaemonHealth runningDaemon(std::optional<std::string> version, double startedAt) {
  DaemonHealth daemon;
  daemon.recordPollSuccess(std::move(version), startedAt);
  return daemon;
}

// Without configOn no configuration is recorded at all, which is not the same as one recorded as
// off: "enabled" is then null and no activation is offered.
FilterHealth filterWith(std::vector<Record> records, double propertiesAt,
                        std::optional<bool> configOn, double configAt) {
  FilterHealth filter;
  filter.recordProperties(std::move(records), propertiesAt);
  if (configOn) {
    filter.recordConfig(*configOn, false, configAt);
  }
  return filter;
}

// The second flag marks a copy waiting for approval, and the third, used in the table below, one
// being removed. With all three unset the copy is there but dormant.
const Record kActive{true, false, false, "1.1.0", "110"};
const Record kWaiting{false, true, false, "1.1.0", "110"};
const Record kDormantCurrent{false, false, false, "1.1.0", "110"};

TEST(DeviceSetupPageStateTest, WholePageStateOfARunningDaemonAndAnOnFilter) {
  // At 102.5 the poll started at 100 is 2500 ms old. The filter was read at 99 and 101, and the
  // older reading counts, which gives 3500 ms. Version 1.0.9 is behind the bundled 1.1.0, so the
  // update is offered.
  const Json state = deviceSetupPageState(
      runningDaemon("1.0.9", 100), filterWith({kActive}, 99, true, 101), kBundled, false, 102.5);
  EXPECT_EQ(state, Json::parse(R"({
    "schema": 1,
    "daemon": {"state": "running", "bundledVersion": "1.1.0", "version": "1.0.9",
               "upgrade": "upgrade", "observedAgoMs": 2500},
    "filter": {"state": "on", "approval": "approved", "enabled": true, "observedAgoMs": 3500},
    "actions": {"installDaemon": false, "updateDaemon": true, "openFilterSettings": false,
                "activateFilter": false}})"));
  // With the upgrade held, the same old version no longer brings an offer to update.
  EXPECT_EQ(deviceSetupPageState(runningDaemon("1.0.9", 100), FilterHealth{}, kBundled, true,
                                 101)["actions"]["updateDaemon"],
            false);
}

TEST(DeviceSetupPageStateTest, DaemonObjectEdges) {
  // While an install runs: "starting", no version or upgrade, no install or
  // update offered, and the age of the last good poll still shown.
  DaemonHealth installing = runningDaemon("1.0.9", 100);
  // The poll from 100 is still fresh at 101, so without this flag the daemon would read as
  // running, with an update on offer.
  installing.setInstallInFlight(true);
  const Json state = deviceSetupPageState(installing, FilterHealth{}, kBundled, false, 101);
  EXPECT_EQ(state["daemon"], Json::parse(R"({"state": "starting", "bundledVersion": "1.1.0",
      "version": null, "upgrade": null, "observedAgoMs": 1000})"));
  EXPECT_EQ(state["actions"]["installDaemon"], false);
  EXPECT_EQ(state["actions"]["updateDaemon"], false);

  // A daemon without a version: version null, upgrade not.
  const Json silent =
      deviceSetupPageState(runningDaemon(std::nullopt, 100), FilterHealth{}, kBundled, false, 100);
  EXPECT_EQ(silent["daemon"]["version"], nullptr);
  EXPECT_EQ(silent["daemon"]["upgrade"], "upgrade");

  DaemonHealth unreachable;
  unreachable.recordPollFailure(DaemonHealth::PollFailure::badReply, true, 5);
  const Json broken = deviceSetupPageState(unreachable, FilterHealth{}, kBundled, false, 6);
  EXPECT_EQ(broken["daemon"]["state"], "unreachable");
  // The only event is a failure, and the age is given for successes alone.
  EXPECT_EQ(broken["daemon"]["observedAgoMs"], nullptr);
  // A bad reply makes the daemon unreachable, one of the states in which installing again is
  // offered.
  EXPECT_EQ(broken["actions"]["installDaemon"], true);
}

TEST(DeviceSetupPageStateTest, FilterObjectActionsAndMenuTitle) {
  struct Case {
    const char *name;
    FilterHealth filter;
    bool managerAwaiting;
    double now;
    Json filterObject;
    bool openSettings;
    bool activate;
    const char *title;
    MenuAction action;
  };
  // In the first row the configuration is too old at 10.5, so "enabled" is null and the state goes
  // back to checking, yet the age is still shown. The waiting and dormant rows both have a fresh
  // configuration that is off, which would offer activation, but the settings offer takes its
  // place.
  const Case cases[] = {
      {"configuration 10.5 s old", filterWith({kActive}, 0, true, 0), false, 10.5,
       Json::parse(R"({"state": "checking", "approval": "approved", "enabled": null,
                       "observedAgoMs": 10500})"),
       false, false, "Content Filter: Checking\u2026", MenuAction::none},
      {"manager awaits approval", filterWith({kActive}, 0, true, 0), true, 1,
       Json::parse(R"({"state": "awaitingApproval", "approval": "awaiting", "enabled": true,
                       "observedAgoMs": 1000})"),
       true, false, "\u26A0 Approve Content Filter\u2026", MenuAction::openApprovalPane},
      {"fresh configuration off, nothing waiting", filterWith({}, 0, false, 0), false, 1,
       Json::parse(R"({"state": "off", "approval": "notActivated", "enabled": false,
                       "observedAgoMs": 1000})"),
       false, true, "\u26A0 Install Content Filter\u2026", MenuAction::activateFilter},
      {"waiting record", filterWith({kWaiting}, 0, false, 0), false, 1,
       Json::parse(R"({"state": "awaitingApproval", "approval": "awaiting", "enabled": false,
                       "observedAgoMs": 1000})"),
       true, false, "\u26A0 Approve Content Filter\u2026", MenuAction::openApprovalPane},
      {"dormant current copy", filterWith({kDormantCurrent}, 0, false, 0), false, 1,
       Json::parse(R"({"state": "off", "approval": "notActivated", "enabled": false,
                       "observedAgoMs": 1000})"),
       true, false, "\u26A0 Approve Content Filter\u2026", MenuAction::openApprovalPane},
      {"configuration on, only a copy being removed",
       filterWith({{true, false, true, {}, {}}}, 0, true, 0), false, 1,
       Json::parse(R"({"state": "off", "approval": "notActivated", "enabled": true,
                       "observedAgoMs": 1000})"),
       true, false, "\u26A0 Approve Content Filter\u2026", MenuAction::openApprovalPane},
      {"off without configuration", filterWith({}, 0, std::nullopt, 0), false, 1,
       Json::parse(R"({"state": "off", "approval": "notActivated", "enabled": null,
                       "observedAgoMs": null})"),
       false, false, "\u26A0 Content Filter: Off", MenuAction::none},
      {"on", filterWith({kActive}, 0, true, 0), false, 1,
       Json::parse(R"({"state": "on", "approval": "approved", "enabled": true,
                       "observedAgoMs": 1000})"),
       false, false, "\u2713 Content Filter", MenuAction::none},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The rows are const, so the manager's flag is set on a copy.
    FilterHealth filter = c.filter;
    filter.requestAwaitingApproval = c.managerAwaiting;
    // A default DaemonHealth is merely checking, so the daemon offers no action and the rows
    // depend on the filter alone.
    const Json state = deviceSetupPageState(DaemonHealth{}, filter, kBundled, false, c.now);
    EXPECT_EQ(state["filter"], c.filterObject);
    EXPECT_EQ(state["actions"]["openFilterSettings"], c.openSettings);
    EXPECT_EQ(state["actions"]["activateFilter"], c.activate);
    const auto available = deviceSetupAvailability(DaemonHealth{}, filter, kBundled, false, c.now);
    EXPECT_EQ(available.openFilterSettings, c.openSettings);
    EXPECT_EQ(available.activateFilter, c.activate);
    // The menu gets the row's expected flags, which the lines above have just compared with the
    // computed ones.
    const auto item = contentFilterMenuTitle(filter.state(c.now), c.activate, c.openSettings);
    EXPECT_EQ(item.title, c.title);
    EXPECT_EQ(item.action, c.action);
  }
  // With neither action on offer, these two states give a plain title without the warning sign.
  EXPECT_EQ(contentFilterMenuTitle(FilterHealth::FilterState::cantCheck, false, false).title,
            "Content Filter: Can't check");
  EXPECT_EQ(contentFilterMenuTitle(FilterHealth::FilterState::awaitingApproval, false, false).title,
            "Content Filter: Waiting for approval");
}

TEST(DeviceSetupPageStateTest, MillisecondsRoundHalvesAwayFromZero) {
  EXPECT_EQ(roundedMilliseconds(0.0004), 0);
  // 0.0005 s is 0.5 ms, which rounds up to 1, while the 0.4 ms above goes to 0.
  EXPECT_EQ(roundedMilliseconds(0.0005), 1);
  EXPECT_EQ(roundedMilliseconds(2.4994), 2499);
  // Far too large for the integer type, so the result is the clamp limit itself.
  EXPECT_EQ(roundedMilliseconds(1e300), 9007199254740991);
}

TEST(DeviceSetupPageStateTest, KeyIgnoresAgesAndScriptPostsTheWholeState) {
  // Only `now` varies between calls. From 101 to 102 the daemon's age goes from 1000 to 2000 ms
  // and the filter's from 2000 to 3000, and nothing else changes. By 110.5 the daemon's success is
  // past its 6 s as well, so the daemon part of the key differs too.
  const auto at = [](double now) {
    return deviceSetupPageState(runningDaemon("1.1.0", 100), filterWith({kActive}, 99, true, 100),
                                kBundled, false, now);
  };
  EXPECT_NE(at(101)["daemon"]["observedAgoMs"], at(102)["daemon"]["observedAgoMs"]);
  EXPECT_EQ(deviceSetupStateKey(at(101)), deviceSetupStateKey(at(102)));
  // At 110.5 the configuration is too old: "enabled" goes null, the key changes.
  EXPECT_NE(deviceSetupStateKey(at(101)), deviceSetupStateKey(at(110.5)));
  // Searching the whole text covers both the daemon and the filter part.
  EXPECT_EQ(deviceSetupStateKey(at(101))->find("observedAgoMs"), std::string::npos);

  const auto script = deviceSetupStateScript(at(101));
  ASSERT_TRUE(script);
  // Start and end can be fixed because the keys are sorted: "actions" comes first and "schema"
  // last. A new top-level key outside that range would break these checks.
  const std::string prefix =
      "window.dispatchEvent(new CustomEvent('quillmarch_device_setup_state', "
      "{ detail: {\"actions\":{\"activateFilter\":false,";
  EXPECT_EQ(script->substr(0, prefix.size()), prefix);
  EXPECT_TRUE(script->ends_with("\"schema\":1} }));"));
}

} // namespace
} // namespace qm
