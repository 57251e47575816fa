#include "daemon/control/AppPeerSightings.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace qm {
namespace {

TEST(AppPeerSightingsTest, ChecksArePacedPerPeerAndAfterASighting) {
  AppPeerSightings sightings;
  struct Step {
    std::string peer;
    double now;
    bool wants;
  };
  const std::vector<Step> steps = {
      {"412.3", 100, true}, {"412.3", 103, false}, {"412.3", 109.9, false},
      {"412.3", 110, true}, {"77.1", 110, true},   {"412.3", 105, true}, // the clock went back
  };
  for (const auto &step : steps) {
    EXPECT_EQ(sightings.wantsCheck(step.peer, step.now), step.wants)
        << step.peer << " at " << step.now;
  }

  // After a verified sighting no peer is checked for the next 10 s.
  sightings.record({"/Applications/Corvanta.app/Contents/MacOS/Corvanta", 200}, "412.3");
  EXPECT_FALSE(sightings.wantsCheck("9.9", 200));
  EXPECT_FALSE(sightings.wantsCheck("9.9", 209.9));
  EXPECT_TRUE(sightings.wantsCheck("9.9", 210));
  EXPECT_EQ(sightings.verifiedPeer(), "412.3");
}

TEST(AppPeerSightingsTest, A65thPeerEvictsTheOneTestedEarliest) {
  AppPeerSightings sightings;
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(sightings.wantsCheck(std::to_string(i), 100 + i * 0.1));
  }
  EXPECT_TRUE(sightings.wantsCheck("new", 107));
  EXPECT_TRUE(sightings.wantsCheck("0", 107));   // evicted, so tested again
  EXPECT_FALSE(sightings.wantsCheck("63", 107)); // still held
}

TEST(AppPeerSightingsTest, RecentMeansAtMostThirtySecondsOldAndNotInTheFuture) {
  AppPeerSightings sightings;
  EXPECT_EQ(sightings.recent(0), std::nullopt);
  const AppPeerSightings::Sighting seen{"/Applications/Corvanta.app/Contents/MacOS/Corvanta", 1000};
  sightings.record(seen, "1.1");
  EXPECT_EQ(sightings.recent(1030), seen);
  EXPECT_EQ(sightings.recent(1031), std::nullopt);
  EXPECT_EQ(sightings.recent(999), std::nullopt);
}

// The peer of each request is pid 412 started at 3; the app check and the
// path lookup are counted.
struct SightingHarness {
  std::shared_ptr<AppPeerSightings> sightings = std::make_shared<AppPeerSightings>();
  bool isApp = true;
  std::optional<std::string> path = "/Applications/Corvanta.app/Contents/MacOS/Corvanta";
  double now = 1000;
  int checks = 0;
  int sightingCalls = 0;

  std::optional<std::string> sight(int pid = 412) {
    AppPeerSighting sighting{sightings, [this](const auto &) { return path; },
                             [this] { return now; }};
    platform::PeerCredentials::Peer peer;
    peer.pid = pid;
    peer.startTimeMicros = 3;
    return sighting.sight(peer, [this](const PeerToken &) {
      ++checks;
      return isApp;
    });
  }
};

TEST(AppPeerSightingsTest, ASightingVerifiesOnlyWhenWantedAndNamesTheAppPeer) {
  SightingHarness h;
  // onSighting runs with no lock held: it may read the record.
  h.sightings->setOnSighting([&] {
    ++h.sightingCalls;
    EXPECT_TRUE(h.sightings->recent(h.now));
  });
  EXPECT_EQ(h.sight(), "412.3");
  EXPECT_EQ(h.checks, 1);
  EXPECT_EQ(h.sightingCalls, 1);
  EXPECT_EQ(
      h.sightings->recent(1000),
      (AppPeerSightings::Sighting{"/Applications/Corvanta.app/Contents/MacOS/Corvanta", 1000}));

  // Within 10 s nothing is verified again, and the key still names the app.
  h.now = 1003;
  EXPECT_EQ(h.sight(), "412.3");
  EXPECT_EQ(h.sight(77), std::nullopt);
  EXPECT_EQ(h.checks, 1);

  // A peer that fails the app check changes nothing.
  h.now = 1020;
  h.isApp = false;
  EXPECT_EQ(h.sight(77), std::nullopt);
  EXPECT_EQ(h.checks, 2);
  EXPECT_EQ(h.sightings->verifiedPeer(), "412.3");

  // A verified peer whose executable cannot be found is not recorded.
  h.isApp = true;
  h.path.reset();
  EXPECT_EQ(h.sight(78), std::nullopt);
  EXPECT_EQ(h.sightingCalls, 1);

  // No credentials, no app peer and no check.
  AppPeerSighting none{h.sightings, {}, [] { return 0.0; }};
  EXPECT_EQ(none.sight(std::nullopt, [](const PeerToken &) { return true; }), std::nullopt);
}

} // namespace
} // namespace qm
