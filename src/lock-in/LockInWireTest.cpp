/*
 * Pins the wire format of lock-in observations: which keys each kind carries, how ages are
 * rounded, and what the app's body wraps around the items. The tests build observations from one
 * helper, set the optional fields they need, and compare whole key sets, so an extra key fails as
 * surely as a missing one.
 */
#include "lock-in/LockInWire.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace qm {
namespace {

// Fifty seconds in nanoseconds, large enough that the tests can subtract several seconds without
// wrapping the unsigned value.
constexpr std::uint64_t kAt = 50'000'000'000ULL;

// Device and account are filled in on purpose: if item ever sent them, the key sets would show it.
// The reason, start and awake time stay unset for each test to add.
LockInObservation observation(LockInKind kind) {
  LockInObservation o;
  o.episodeId = "ep-1";
  o.control = LockInControl::blockingService;
  o.kind = kind;
  o.bootSessionUUID = "boot-1";
  o.atNs = kAt;
  o.deviceId = "device-7";
  o.account = LockInAccount{"ba7816bf8f01cfea", "user-3"};
  return o;
}

std::set<std::string> keysOf(const json::Json &object) {
  std::set<std::string> keys;
  for (const auto &[key, value] : object.items()) {
    keys.insert(key);
  }
  return keys;
}

TEST(LockInWireTest, OnItemCarriesNoEpisodeOrAwakeTime) {
  LockInObservation on = observation(LockInKind::on);
  // Both fields are set although an "on" item must not send them, which proves that the kind
  // decides and not just their absence.
  on.awakeMs = 99;
  on.startNs = 1;
  EXPECT_EQ(keysOf(LockInWire::item(on, kAt, true)),
            (std::set<std::string>{"control", "kind", "age_ms", "boot_session_uuid"}));
  EXPECT_EQ(keysOf(LockInWire::item(on, kAt, false)),
            (std::set<std::string>{"control", "kind", "age_ms"}));
  on.reason = "first on";
  const json::Json item = LockInWire::item(on, kAt, true);
  EXPECT_EQ(item["reason"], "first on");
  EXPECT_EQ(item["kind"], "on");
  EXPECT_EQ(item["control"], "blocking_service");
  EXPECT_EQ(item["boot_session_uuid"], "boot-1");
}

TEST(LockInWireTest, OffItemsCarryEpisodeAwakeTimeAndStartAgeAsTheKindAllows) {
  LockInObservation close = observation(LockInKind::offClose);
  // A start reading on an offClose observation must not produce start_age_ms.
  close.startNs = kAt - 1'000'000'000;
  EXPECT_EQ(keysOf(LockInWire::item(close, kAt, false)),
            (std::set<std::string>{"control", "kind", "age_ms", "episode_id"}));
  // Zero is a real awake time and must not be treated as absent.
  close.awakeMs = 0;
  EXPECT_EQ(LockInWire::item(close, kAt, false)["awake_ms"], 0);
  EXPECT_EQ(LockInWire::item(close, kAt, false)["episode_id"], "ep-1");

  LockInObservation open = observation(LockInKind::offOpen);
  EXPECT_FALSE(LockInWire::item(open, kAt, false).contains("start_age_ms"));
  open.startNs = kAt - 7'500'000'000ULL;
  open.awakeMs = 4000;
  // Sent two seconds after the observation: the episode began 7.5 s before kAt, so its start age
  // is 7500 + 2000 = 9500 ms, while age_ms is 2000.
  const json::Json item = LockInWire::item(open, kAt + 2'000'000'000ULL, true);
  EXPECT_EQ(item["start_age_ms"], 9500);
  EXPECT_EQ(item["age_ms"], 2000);
  EXPECT_EQ(item["awake_ms"], 4000);
  EXPECT_EQ(item["kind"], "off_open");
  // The absolute readings, the device and the account never go on the wire.
  EXPECT_EQ(keysOf(item), (std::set<std::string>{"control", "kind", "age_ms", "episode_id",
                                                 "start_age_ms", "boot_session_uuid", "awake_ms"}));
}

TEST(LockInWireTest, AgesAreWholeMillisecondsAndNeverNegative) {
  struct Case {
    std::uint64_t nowNs;
    std::int64_t ageMs;
  };
  // One nanosecond short of a millisecond still counts as 0, and one short of two counts as 1. A
  // now before the reading gives 0, where a plain unsigned subtraction would wrap to a huge age.
  const Case cases[] = {
      {kAt, 0},
      {kAt + 999'999, 0},
      {kAt + 1'999'999, 1},
      {kAt - 1, 0},
      {0, 0},
      {kAt + 3'600'000'000'000ULL, 3'600'000},
  };
  LockInObservation open = observation(LockInKind::offOpen);
  // With start and observation at the same reading, both ages must follow the same rounding and
  // clamping.
  open.startNs = kAt;
  for (const Case &c : cases) {
    const json::Json item = LockInWire::item(open, c.nowNs, false);
    EXPECT_EQ(item["age_ms"], c.ageMs) << c.nowNs;
    EXPECT_EQ(item["start_age_ms"], c.ageMs) << c.nowNs;
  }
}

TEST(LockInWireTest, AppBodyNamesDeviceAndReporterAndKeepsOrder) {
  LockInObservation first = observation(LockInKind::offOpen);
  LockInObservation second = observation(LockInKind::offClose);
  const json::Json body = LockInWire::observationsBody("device-7", {first, second}, kAt);
  EXPECT_EQ(keysOf(body), (std::set<std::string>{"device_id", "observations", "reporter"}));
  EXPECT_EQ(body["device_id"], "device-7");
  EXPECT_EQ(body["reporter"], "macos_app");
  ASSERT_EQ(body["observations"].size(), 2u);
  // Comparing with item(..., true) shows that the body includes the boot ids.
  EXPECT_EQ(body["observations"][0], LockInWire::item(first, kAt, true));
  EXPECT_EQ(body["observations"][1], LockInWire::item(second, kAt, true));
  // An empty batch gives an empty array, not null or a missing key.
  EXPECT_EQ(LockInWire::observationsBody("d", {}, kAt)["observations"], json::Json::array());
}

} // namespace
} // namespace qm
