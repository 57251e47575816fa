// The real daemon releasing enforcement on a signed outage verdict. Inside
// the sandbox: the backend answers 503, a fake HTTPS beacon listens on
// 127.0.0.1:443 under the built-in staging beacon name (which the fake DNS
// server on port 53 maps there, with a certificate of a test authority that
// only the sandbox's trust store holds), its run-time public key is the
// daemon's key setting, and the witness record holds an outage chain already
// older than five minutes.

#include "daemon/core/BlockingState.h"
#include "daemon/dns/FilterState.h"
#include "platform/linux/LinuxClocks.h"
#include "support/DevDaemon.h"
#include "support/FakeBackend.h"
#include "support/FakeBeacon.h"
#include "support/FakeDnsServer.h"
#include "support/SandboxedTest.h"
#include "support/TestCertificates.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sys/mount.h>

namespace qm {
namespace {

namespace fs = std::filesystem;
using fakes::FakeBeacon;
using testing::DaemonProcess;
namespace devDaemon = testing::devDaemon;
using testing::readText;
using testing::waitFor;

// enter() reads this variable to tell the two runs of the test binary apart: unset means the outer
// run, which still has to check the host's trust store.
constexpr const char *innerVariable = "QM_BEACON_RELEASE_TEST_INNER";
constexpr const char *beaconHost = "beacon.staging.quillmarch.example";
// The test authority is bind-mounted over this path, and a bind mount needs a target that already
// exists.
const fs::path trustStore = "/etc/ssl/certs/ca-certificates.crt";
const fs::path stateDir = "/Library/Application Support/Quillmarch.dev";
const fs::path filterStatePath = stateDir / "filter_state.json";
const fs::path secrets = "/run/qm-beacon-test";

// Whether the published filter state enforces anything.
std::optional<bool> enforcing() {
  auto text = readText(filterStatePath);
  auto state = text ? FilterState::decode(*text) : std::nullopt;
  // A missing or undecodable file gives nullopt, which equals neither true nor false, so callers
  // comparing with either value keep waiting or fail instead of taking it for an answer.
  if (!state) {
    return std::nullopt;
  }
  // Either flag alone counts as enforcing; a release needs both to be clear.
  return state->enforce || state->shouldBlock;
}

// Holds the fakes the daemon talks to and seeds the files it reads at start. Each test calls
// enter() first, sets the beacon's behaviour, and only then starts the daemon. The daemon is a
// local of the test body, so it is gone before these fakes are destroyed.
class BeaconReleaseTest : public ::testing::Test {
protected:
  // A skip or a failed assertion returns from this function only, so the result goes out through
  // `inside` and each test must return by itself when it is false.
  void enter(bool &inside) {
    if (std::getenv(innerVariable) == nullptr && !fs::exists(trustStore)) {
      GTEST_SKIP() << "no system trust store to stand the test authority in for";
    }
    testing::enterSandbox(inside, innerVariable, QM_SANDBOX_SCRIPT);
    if (inside) {
      prepareInside();
    }
  }

  void prepareInside() {
    // Every mount below stays inside this sandbox, whatever the host's
    // propagation: the host's trust store is never touched.
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    fs::create_directories(secrets);
    // Set before the server's private key is written here, so that only the owner can reach it.
    fs::permissions(secrets, fs::perms::owner_all);
    const auto certificates = fakes::TestCertificates::issueFor(beaconHost);
    std::ofstream(secrets / "authority.pem") << certificates.authorityPem;
    std::ofstream(secrets / "server.pem") << certificates.serverCertificatePem;
    std::ofstream(secrets / "server.key") << certificates.serverKeyPem;
    // The mount hides the whole system bundle, leaving the test authority as the only one in it.
    // Each stream above is a temporary, closed at the end of its statement, so the file is
    // complete by now.
    ASSERT_EQ(
        ::mount((secrets / "authority.pem").c_str(), trustStore.c_str(), nullptr, MS_BIND, nullptr),
        0);

    dns = std::make_unique<fakes::FakeDnsServer>(53);
    std::ofstream("/etc/resolv.conf") << "nameserver 127.0.0.1\n";
    dns->addAddress(beaconHost, fakes::FakeDnsServer::kTypeA, "127.0.0.1");
    dns->setReply(beaconHost, fakes::FakeDnsServer::kTypeAAAA, fakes::FakeDnsServer::Reply::of({}));
    dns->addAddress("one.example", fakes::FakeDnsServer::kTypeA, "192.0.2.1");

    beacon = std::make_unique<FakeBeacon>((secrets / "server.pem").string(),
                                          (secrets / "server.key").string());
    backend = std::make_unique<fakes::FakeBackend>();
    backend->on("GET", "/tasks/blocking-state/", fakes::FakeReply::text("down", 503));

    fs::create_directories(stateDir);
    // The key comes from the running fake, so this file can only be written once the beacon
    // exists. The inner braces make a list of one key.
    std::ofstream(stateDir / "beacon_keys.json")
        << nlohmann::json{{"publicKeysBase64", {beacon->publicKeyBase64()}}}.dump();
    seedState();
    seedMatureOutageChain();
  }

  // A device that synced an hour ago: it fails closed at start.
  static void seedState() {
    BlockingState state;
    state.authToken = "system-test-token";
    state.energy = 10;
    state.blockedDomains = {"one.example"};
    state.lastSync = platform::LinuxClocks::shared()->wallSeconds() - 3600;
    ASSERT_TRUE(BlockingState::writeChecked(state, (stateDir / "state.json").string()));
  }

  // The first genuine failure of this boot was 400 s ago.
  static void seedMatureOutageChain() {
    const auto &clocks = *platform::LinuxClocks::shared();
    const auto boot = clocks.bootTimeSeconds();
    ASSERT_TRUE(boot);
    // The origin is a reading of the continuous clock, which means something only within one boot,
    // so the boot time goes in beside it. At a reading of 10000 the origin is 9600: 400 s old, 100
    // s past the five minutes.
    const nlohmann::json record = {{"generation", 1},
                                   {"bootId", std::to_string(*boot)},
                                   {"k2OriginMono", clocks.continuousSeconds() - 400},
                                   {"base", "clock_monotonic_v1"},
                                   {"scopeEnv", "staging"},
                                   {"highWaterByEnv", nlohmann::json::object()}};
    std::ofstream(stateDir / "witness_record_v1.json") << record.dump();
  }

  // Both signs are needed: the log line tells why enforcement ended, and the published state tells
  // that it is off now.
  bool released() {
    return devDaemon::logHas("action=establish gate=signed_v2_snapshot_released k1=valid "
                             "k2=mature") &&
           enforcing() == false;
  }

  // Null until prepareInside() has run, so tests touch them only once `inside` is true.
  std::unique_ptr<fakes::FakeDnsServer> dns;
  std::unique_ptr<FakeBeacon> beacon;
  std::unique_ptr<fakes::FakeBackend> backend;
};

TEST_F(BeaconReleaseTest, FreshDownVerdictReleasesUntilItGoesStale) {
  bool inside = false;
  enter(inside);
  if (!inside) {
    return;
  }
  // Set before the daemon starts, so that its first verdict already has the short life.
  beacon->setFreshSeconds(6);
  DaemonProcess daemon(QM_DAEMON_PATH, backend->baseURL());
  ASSERT_TRUE(waitFor(30, [this] { return released(); })) << testing::devDaemon::log();
  EXPECT_TRUE(devDaemon::logShows("BEACON DLOG poll beacon=cf transport=ok"));
  EXPECT_GE(beacon->requestCount(), 1u);

  // With no newer verdict to be had, the last one runs out after its 6 s, well within the 20 s
  // wait.
  beacon->setMode(FakeBeacon::Mode::unavailable);
  EXPECT_TRUE(waitFor(20, [] {
    return devDaemon::logHas("action=expire gate=freshness_lapsed") && enforcing() == true;
  })) << testing::devDaemon::log();
}

TEST_F(BeaconReleaseTest, ReplayedVerdictGivesTheNonceReasonAndNoRelease) {
  bool inside = false;
  enter(inside);
  if (!inside) {
    return;
  }
  // Replaying from the start means the daemon never gets a genuine verdict that could release it
  // first.
  beacon->setMode(FakeBeacon::Mode::replay);
  DaemonProcess daemon(QM_DAEMON_PATH, backend->baseURL());
  ASSERT_TRUE(waitFor(30, [] {
    return devDaemon::logHas("BEACON DLOG verdict v=2 quarantined=invalid reason=nonce_mismatch") &&
           devDaemon::logHas("released=false");
  })) << testing::devDaemon::log();
  // Checked only after the rejection is logged: before that, a missing line would prove nothing.
  EXPECT_FALSE(devDaemon::logHas("action=establish"));
  EXPECT_EQ(enforcing(), true);
}

TEST_F(BeaconReleaseTest, BackendReturnEndsTheRelease) {
  bool inside = false;
  enter(inside);
  if (!inside) {
    return;
  }
  DaemonProcess daemon(QM_DAEMON_PATH, backend->baseURL());
  ASSERT_TRUE(waitFor(30, [this] { return released(); })) << testing::devDaemon::log();

  nlohmann::json frame = fakes::FakeBackend::defaultBlockingState();
  // The returning backend asks for blocking, so the end of the release shows in the filter state
  // as well as in the log.
  frame["should_block"] = true;
  frame["blocked_domains"] = {"one.example"};
  backend->on("GET", "/tasks/blocking-state/", fakes::FakeReply::json(frame));
  // The sync timer tries every 30 s.
  EXPECT_TRUE(waitFor(45, [] {
    // The beacon is left as it was, so the gate named here must be the backend's return. The 45 s
    // leave room for one full 30 s interval and the sync itself.
    return devDaemon::logHas("action=expire gate=backend_recovered") && enforcing() == true;
  })) << testing::devDaemon::log();
  auto record = readText(stateDir / "witness_record_v1.json");
  ASSERT_TRUE(record);
  // The record file stays, but the origin seeded by seedMatureOutageChain() must be gone from it.
  EXPECT_EQ(nlohmann::json::parse(*record).count("k2OriginMono"), 0u) << *record;
}

} // namespace
} // namespace qm
