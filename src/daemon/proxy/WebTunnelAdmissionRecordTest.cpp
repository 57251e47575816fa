#include "daemon/proxy/WebTunnelAdmissionRecord.h"

#include <gtest/gtest.h>

#include <functional>

namespace qm {
namespace {

constexpr double kMonotonic = 1000;
constexpr double kWall = 1'700'000'000;

// One open, leased session for video.example, signed just now, for user 42.
WebTunnelAdmissionRecord admittingRecord() {
  WebTunnelAdmissionRecord record;
  record.webMeteringOwner = "daemon";
  record.syncedUserId = "42";
  record.meteredShouldServe = {"video.example"};
  WebAutoTrackSessionState row;
  row.domain = "video.example";
  row.sessionId = "w-1";
  row.openedAt = kWall;
  record.webSessions = {row};
  record.leasedSessionIds = {"w-1"};
  record.lastLeaseIngestAt = kMonotonic;
  return record;
}

// The decision is a function of the record, the moment and the request: the
// time-dependent conditions (energy, lease and heartbeat age) are read at the
// moment given, through the record's anchor when it has one.
TEST(WebTunnelAdmissionRecordTest, DecidesFromTheRecordAndTheMoment) {
  struct Case {
    const char *name;
    std::function<void(WebTunnelAdmissionRecord &)> edit;
    double later; // seconds after the record's moment
    const char *account;
    const char *expected;
  };
  const auto draining = [](WebTunnelAdmissionRecord &r) {
    r.coinsEnabled = true;
    EnergyFormula formula;
    formula.base = 10;
    formula.rate = -1;
    formula.baseTime = kWall + 500; // server time runs 500 s ahead of the wall
    r.energyFormula = formula;
    r.energyAnchor = EnergyClockAnchor{kWall + 500, kMonotonic};
    for (auto &row : r.webSessions) {
      row.openedAt = kWall + 500;
    }
  };
  const std::vector<Case> cases = {
      {"as recorded", {}, 0, "42", "authorized:w-1"},
      {"other account", {}, 0, "7", "account"},
      {"lease at 150 s", {}, 150, "42", "authorized:w-1"},
      {"lease at 151 s", {}, 151, "42", "session"},
      {"heartbeat keeps it alive",
       [](auto &r) {
         r.lastLeaseIngestAt = kMonotonic + 100;
         r.webSessions[0].lastHeartbeatSentAt = kWall + 100;
       },
       200, "42", "authorized:w-1"},
      {"energy left, on the anchored clock", draining, 9, "42", "authorized:w-1"},
      {"energy spent", draining, 10, "42", "canRemainOpen"},
      {"stored energy without a formula",
       [](auto &r) {
         r.coinsEnabled = true;
         r.storedEnergy = 0;
       },
       0, "42", "canRemainOpen"},
      {"hard parent",
       [](auto &r) { r.hardDomains = std::make_shared<const DomainSet>(DomainSet{"example"}); }, 0,
       "42", "notHard"},
      {"closing", [](auto &r) { r.webSessions[0].reblockEpoch = kWall; }, 0, "42", "session"},
      {"not served", [](auto &r) { r.meteredShouldServe.clear(); }, 0, "42", "shouldServe"},
  };
  for (const auto &c : cases) {
    auto record = admittingRecord();
    if (c.edit) {
      c.edit(record);
    }
    MeteredProxyCore::Capability capability;
    capability.account = c.account;
    const auto verdict =
        admitWebTunnel(record, record.instantAt(kMonotonic + c.later, kWall + c.later), capability,
                       "cdn.video.example");
    EXPECT_EQ(verdict.isAuthorized() ? "authorized:" + verdict.session->sessionId : verdict.reason,
              c.expected)
        << c.name;
  }
}

} // namespace
} // namespace qm
