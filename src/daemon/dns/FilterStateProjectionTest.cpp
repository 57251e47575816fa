/*
 * Tests the projection at two levels. The first test calls project() directly with hand-built
 * decisions and checks the flags. The others run writeFilterState() through a publisher with the
 * production writer, on fake clocks and a temporary directory, and then decode the file it leaves.
 * The outage gate is shared by the whole process, so the fixture resets it after each test.
 */
#include "daemon/dns/FilterStateProjection.h"

#include "base/dispatch/ManualExecutor.h"
#include "base/files/AtomicFile.h"
#include "daemon/beacons/OutageReleaseGate.h"
#include "daemon/core/ControlPlaneFloor.h"
#include "platform/fakes/FakeClocks.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace qm {
namespace {

// Leaves the decision's other members, such as blockedIPs and outageRelease, as default
// construction sets them.
EnforcementDecision decisionWith(bool base, std::vector<std::string> domains,
                                 std::vector<std::string> apps, std::vector<std::string> prefixes,
                                 std::vector<std::string> metered) {
  EnforcementDecision decision;
  decision.baseShouldBlock = base;
  decision.hardDomains = std::move(domains);
  decision.hardApps = std::move(apps);
  decision.meteredIPPrefixes = std::move(prefixes);
  decision.meteredDomains = std::move(metered);
  return decision;
}

TEST(FilterStateProjection, FlagsFollowWhatIsConfigured) {
  struct Case {
    const char *label;
    EnforcementDecision decision;
    bool shouldBlock;
    bool enforce;
  };
  // The base block is on as well, so this case shows that the release outranks it.
  EnforcementDecision released = decisionWith(true, {}, {}, {}, {});
  released.outageRelease = true;
  // Apart from the release, each case sets at most one input, so a wrong flag points to one branch
  // of project().
  const std::vector<Case> cases{
      {"base block", decisionWith(true, {}, {}, {}, {}), true, true},
      {"hard domain", decisionWith(false, {"a.test"}, {}, {}, {}), true, true},
      {"hard app only", decisionWith(false, {}, {"com.example.app"}, {}, {}), false, true},
      {"metered prefix", decisionWith(false, {}, {}, {"203.0.113.0/24"}, {}), false, true},
      {"metered domain only", decisionWith(false, {}, {}, {}, {"m.test"}), false, true},
      {"nothing", decisionWith(false, {}, {}, {}, {}), false, false},
      {"outage release", released, false, false},
  };
  for (const auto &c : cases) {
    // The case is const, so project() moves from a copy and not from the table.
    const FilterState state = FilterStateProjection::project(c.decision, {}, {});
    EXPECT_EQ(state.schemaVersion, 1) << c.label;
    EXPECT_EQ(state.shouldBlock, c.shouldBlock) << c.label;
    EXPECT_EQ(state.enforce, c.enforce) << c.label;
    // Stamping belongs to the publisher, so a projected state must come out without a lease.
    EXPECT_FALSE(state.leaseUntilUptimeNs) << c.label;
  }
}

class FilterStateProjectionWrite : public ::testing::Test {
protected:
  // Removed after every other member has ended.
  testing::TempDir temp_;

  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    dir = temp_.path().string();
    // The sink and the queue factory below hold this fixture by pointer, so the publisher must not
    // be used after the fixture has ended.
    auto environment = FilterStatePublisher::productionEnvironment(
        clocks, [this](std::string_view line) { lines.emplace_back(line); });
    // Replaces the production factory, which would keep a real thread; it must be set before
    // create() takes the environment.
    environment.makeQueue = [this](const std::string &name) {
      return executor.makeSerialQueue(name);
    };
    publisher = FilterStatePublisher::create(std::move(environment));
  }
  void TearDown() override { OutageReleaseGate::setActive(false); }
  // Falls back to a default state when the file cannot be read or decoded. Its flags are false and
  // its lists empty, so a test expecting just those values needs a further check that a file was
  // there.
  FilterState written() const {
    return FilterState::decode(files::readFile(dir + "/filter_state.json", 1 << 20).value_or(""))
        .value_or(FilterState{});
  }

  static BlockingState fixture() {
    BlockingState state;
    // Blocking is off here, so a true flag in the file must come from the hard domains. Both
    // address lists are stored out of order, to tell the sorted one from the one kept as stored.
    state.shouldBlock = false;
    state.blockedDomains = {"Zeta.test", "alpha.test"};
    state.blockedApps = {"com.example.game"};
    state.resolvedIPs = {"192.0.2.9", "192.0.2.1"};
    state.resolvedFloorIPs = std::vector<std::string>{"198.51.100.9", "198.51.100.1"};
    state.meteredDomains = std::vector<std::string>{"video.test"};
    state.meteredIPPrefixes = std::vector<std::string>{"203.0.113.0/24"};
    state.apiBaseUrl = "https://api.example.test/v1";
    return state;
  }

  std::shared_ptr<platform::FakeClocks> clocks = std::make_shared<platform::FakeClocks>();
  dispatch::ManualExecutor executor;
  std::shared_ptr<FilterStatePublisher> publisher;
  std::vector<std::string> lines;
  std::string dir;
};

TEST_F(FilterStateProjectionWrite, PublishesTheStateBesideStateJson) {
  const BlockingState state = fixture();
  // Only the directory of this path matters: state.json itself is not written by the call.
  FilterStateProjection::filterProjection(publisher)(state, dir + "/state.json");

  const FilterState file = written();
  EXPECT_TRUE(file.shouldBlock) << "hard domains turn blocking on";
  EXPECT_TRUE(file.enforce);
  // The expected names come from the state's own accessor, not from the literals in fixture().
  EXPECT_EQ(file.blockedDomains, state.effectiveHardDomains());
  EXPECT_EQ(file.blockedIPs, state.resolvedIPs) << "published in stored order";
  EXPECT_EQ(file.meteredDomains, std::vector<std::string>{"video.test"});
  EXPECT_EQ(file.meteredIPPrefixes, std::vector<std::string>{"203.0.113.0/24"});
  // Stored as .9 then .1, and published as .1 then .9.
  EXPECT_EQ(file.controlPlaneFloorIPs, (std::vector<std::string>{"198.51.100.1", "198.51.100.9"}));
  const auto floor =
      ControlPlaneFloor::inputs(state.apiBaseUrl, ControlPlaneFloor::beaconEndpoints());
  EXPECT_EQ(file.controlPlaneFloorHosts,
            std::vector<std::string>(floor.hosts.begin(), floor.hosts.end()));
  EXPECT_TRUE(
      std::is_sorted(file.controlPlaneFloorHosts.begin(), file.controlPlaneFloorHosts.end()));
  // The base URL must be reduced to its bare host, without scheme or path, and be listed once.
  EXPECT_EQ(std::count(file.controlPlaneFloorHosts.begin(), file.controlPlaneFloorHosts.end(),
                       "api.example.test"),
            1);
  EXPECT_EQ(file.leaseBootSessionUUID, clocks->bootSessionId());
  // The test does not advance the fake clock, so this reading equals the one used for the stamp.
  EXPECT_EQ(file.leaseUntilUptimeNs, clocks->uptimeNs() + FilterLease::kLengthNs);

  struct stat info {};
  ASSERT_EQ(::stat((dir + "/filter_state.json").c_str(), &info), 0);
  // The mask removes the file type and keeps the permission, setuid, setgid and sticky bits, so
  // 0600 means read and write for the owner and nothing more.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  // A write without a lease would have logged a health line.
  EXPECT_TRUE(lines.empty());
}

TEST_F(FilterStateProjectionWrite, OutageReleaseHandsOnNoRulesButKeepsTheFloorAndLease) {
  // Must precede the write, which reads the gate once while it runs.
  OutageReleaseGate::setActive(true);
  FilterStateProjection::writeFilterState(fixture(), dir + "/state.json", *publisher);
  const FilterState file = written();
  EXPECT_FALSE(file.shouldBlock);
  EXPECT_FALSE(file.enforce);
  // project() clears just the flags on a release; the empty lists come from the decision, which
  // was built with the release set.
  EXPECT_TRUE(file.blockedDomains.empty() && file.blockedIPs.empty() &&
              file.meteredDomains.empty() && file.meteredIPPrefixes.empty());
  // The floor and the lease prove that a file was decoded, since the fallback of written() has
  // neither.
  EXPECT_FALSE(file.controlPlaneFloorHosts.empty());
  EXPECT_EQ(file.controlPlaneFloorIPs.size(), 2u);
  EXPECT_TRUE(file.leaseUntilUptimeNs);
}

} // namespace
} // namespace qm
