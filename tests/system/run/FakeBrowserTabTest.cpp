// The browser stand-in's open tab, as the daemon's sensor records see it
// over a fake clock: it stays open past five minutes while the native host
// beats, and is forgotten once its reports stop.

#include "daemon/autotrack/MeteredSensors.h"
#include "support/fake-browser/TabReports.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>

namespace qm {
namespace {

using json::Json;

MeteredSensorReport reportOf(const Json &frame) {
  MeteredSensorReport report;
  // The person's own account, as the control socket's peer tells it.
  report.account = 1000;
  for (const auto &parent : frame.at("parents")) {
    report.parents.push_back(parent.get<std::string>());
  }
  report.seq = frame.at("seq").get<std::int64_t>();
  report.instance = frame.at("instance").get<std::string>();
  report.queryOk = frame.at("query_ok").get<bool>();
  return report;
}

TEST(FakeBrowserTabTest, StaysOpenToTheDaemonPastFiveMinutesAndIsForgottenOnceItsReportsStop) {
  MeteredSensors::Instances instances = MeteredSensors::noInstances();
  testing::TabReports tab("video.example", "fake-browser-1");
  const auto ingest = [&](const Json &frame, double now) {
    const auto taken = MeteredSensors::ingestFrame(instances, reportOf(frame), now, {});
    EXPECT_TRUE(taken.accepted) << now << " s: " << taken.ignored;
  };
  const auto openAt = [&](double now) {
    MeteredSensors::prune(instances, now);
    return MeteredSensors::openParents(instances, [](const std::string &) { return true; })
        .contains("video.example");
  };
  ingest(tab.opened(), 0);
  // The native host's frames, as it sends them: its state and setup frames
  // after each 2 s poll, a heartbeat at start and every 10 s.
  constexpr double closedAt = 6 * 60;
  for (double now = 0; now < closedAt; now += 2) {
    for (const Json &frame : {Json{{"state", true}}, Json{{"type", "setup"}}}) {
      EXPECT_FALSE(tab.answer(frame)) << now;
    }
    if (static_cast<int>(now) % 10 == 0) {
      const auto report = tab.answer(Json{{"type", "heartbeat"}, {"schema", 1}});
      ASSERT_TRUE(report) << now;
      ingest(*report, now);
    }
    ASSERT_TRUE(openAt(now + 1.5)) << "forgotten at " << now + 1.5 << " s";
  }
  EXPECT_EQ(tab.reported(), static_cast<std::int64_t>(1 + closedAt / 10));
  // Closed: no heartbeat is answered any more, and the daemon lets it go.
  const double lastReport = closedAt - 10;
  EXPECT_TRUE(openAt(lastReport + MeteredSensors::liveSeconds));
  EXPECT_FALSE(openAt(lastReport + MeteredSensors::liveSeconds + 1));
}

} // namespace
} // namespace qm
