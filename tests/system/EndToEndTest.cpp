// The whole system as a user meets it, inside the sandbox with its stand-in
// internet: installed with scripts/install, the daemon and the content filter
// run by the sandbox's service manager, a signed-in device against a fake
// backend, and the app on a virtual display. The steps share the bring-up of
// scripts/run (tests/support/sandbox-system.sh). Steps that need parts of the
// system not built yet are tests of their own that say what they wait for.

#include "support/FakeBackend.h"
#include "support/SandboxApps.h"
#include "support/SandboxedTest.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

// Last: Xlib defines macros (None, Success) that other headers use as names.
#include "support/X11TopLevel.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::readText;
using testing::runCommand;
using testing::waitFor;

constexpr const char *innerVariable = "QM_END_TO_END_TEST_INNER";
const std::string systemSteps = std::string(QM_SOURCE_DIR) + "/tests/support/sandbox-system.sh";
const std::string filterState = "/Library/Application Support/Quillmarch/filter_state.json";
const std::string daemonLog = "/var/log/quillmarch-daemon.log";
const std::string appLog = "/var/log/quillmarch-app.log";
// What the web app's stand-in prints (tests/support/sandbox-system.sh).
const std::string webAppOutput = "/run/qm-web-app/out";
// The stand-in internet's sites (tests/support/sandbox-system.sh).
const std::string allowedAddress = "198.51.100.10";
const std::string blockedAddress = "198.51.100.20";
constexpr const char *blockedAppId = "com.example.distraction";

nlohmann::json policy(const std::vector<std::string> &blockedDomains) {
  nlohmann::json frame = fakes::FakeBackend::defaultBlockingState();
  frame["should_block"] = true;
  frame["blocked_domains"] = blockedDomains;
  frame["blocked_apps"] = nlohmann::json::array({blockedAppId});
  return frame;
}

bool filterStateNames(const std::string &address) {
  return readText(filterState).value_or("").find("\"" + address + "\"") != std::string::npos;
}

// curl's view of one plain-HTTP fetch: its exit status and what it printed.
testing::CommandOutcome fetch(const std::string &site) {
  return runCommand({"curl", "-sS", "--max-time", "5", "http://" + site + "/"});
}

std::string logs() {
  return "daemon log:\n" + readText(daemonLog).value_or("(none)") + "\ncontent filter log:\n" +
         readText("/var/log/qm-services/com.corvanta.QuillmarchMac.Sievelark.service.log")
             .value_or("(none)");
}

class EndToEndTest : public ::testing::Test {
protected:
  // Runs the shared bring-up steps in bash; their output on failure.
  static testing::CommandOutcome steps(const std::string &script) {
    return runCommand({"bash", "-c", ". \"$0\" && " + script, systemSteps});
  }

  // A signed-in device, installed and running, against `backend`.
  void bringUp() {
    backend = std::make_unique<fakes::FakeBackend>();
    backend->serveActiveAccount(policy({"blocked.example"}));
    const auto up = steps("qm_private_system_folders && qm_stand_in_internet " +
                          testing::shellQuoted(QM_STAND_IN_SERVERS) + " && qm_backend_url " +
                          testing::shellQuoted(backend->baseURL()) +
                          " && qm_sign_in && qm_install " + testing::shellQuoted(QM_BUILD_DIR));
    ASSERT_EQ(up.exitStatus, 0) << up.output;
  }

  bool inside = false;
  std::unique_ptr<fakes::FakeBackend> backend;
};

TEST_F(EndToEndTest, ASignedInDeviceSyncsEnforcesAndFollowsAPushedChange) {
  testing::enterSandbox(inside, innerVariable, QM_SANDBOX_SCRIPT);
  if (!inside) {
    return;
  }
  ASSERT_NO_FATAL_FAILURE(bringUp());

  // Synced: the policy came with the device's token and reached the filter.
  ASSERT_TRUE(waitFor(30, [] { return filterStateNames(blockedAddress); })) << logs();
  const auto syncs = backend->requestsTo(fakes::FakeBackend::blockingStatePath);
  ASSERT_FALSE(syncs.empty());
  EXPECT_EQ(syncs.front().header("Authorization"), "Token run-dev-token");

  // The blocked site is refused at once; the other one answers.
  const auto blocked = fetch("blocked.example");
  EXPECT_NE(blocked.exitStatus, 0) << blocked.output;
  EXPECT_EQ(blocked.output.find("hello from"), std::string::npos) << blocked.output;
  EXPECT_NE(fetch("allowed.example").output.find("hello from " + allowedAddress + ":80"),
            std::string::npos)
      << logs();

  // The blocked app is killed when it starts.
  testing::AppProcess app(testing::makeApp("Distraction.app", blockedAppId, "distraction"));
  EXPECT_TRUE(waitFor(10, [&] { return app.killed(); })) << logs();

  // A pushed change reaches the filter without waiting for the next poll.
  ASSERT_TRUE(backend->events().waitForConnections(1, std::chrono::seconds(20))) << logs();
  const std::size_t polls = backend->requestsTo(fakes::FakeBackend::blockingStatePath).size();
  const auto pushed = std::chrono::steady_clock::now();
  backend->events().pushEnvelope("blocking_state_changed",
                                 policy({"blocked.example", "allowed.example"}), 7);
  ASSERT_TRUE(waitFor(10, [] { return filterStateNames(allowedAddress); })) << logs();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - pushed).count();
  RecordProperty("push_to_filter_state_ms", static_cast<int>(seconds * 1000));
  EXPECT_EQ(backend->requestsTo(fakes::FakeBackend::blockingStatePath).size(), polls);
  EXPECT_NE(fetch("allowed.example").exitStatus, 0) << logs();

  // The app as installed shows the web app; its window is kept as a picture.
  const auto shown = steps("qm_web_app " + testing::shellQuoted(QM_FAKE_WEB_APP_PATH) +
                           " && unset DISPLAY && ASAN_OPTIONS=detect_leaks=0 qm_app");
  ASSERT_EQ(shown.exitStatus, 0) << shown.output;
  const auto display = readText("/run/qm-xvfb.display");
  ASSERT_TRUE(display);
  ::setenv("DISPLAY", (":" + display->substr(0, display->find('\n'))).c_str(), 1);
  ASSERT_TRUE(waitFor(60, [] {
    return readText(webAppOutput).value_or("").find("painted") != std::string::npos;
  })) << readText(appLog).value_or("(no app log)");
  testing::X11TopLevel x11;
  ASSERT_TRUE(x11.connected());
  std::optional<Window> window;
  ASSERT_TRUE(waitFor(10, [&] {
    window = x11.find("Corvanta");
    return window && x11.isShown(*window);
  }));
  fs::create_directories(QM_TEST_ARTIFACTS);
  EXPECT_TRUE(x11.savePng(*window, std::string(QM_TEST_ARTIFACTS) + "/end-to-end-app-window.png"));
}

// The steps below wait for parts of the system that are not built yet; each
// becomes a step of the test above once they are.

TEST_F(EndToEndTest, AMeteredSiteOpensThroughTheProxyWithACapabilityAndIsCutWhenEnergyEnds) {
  GTEST_SKIP() << "waits for the daemon to mint proxy capabilities and admit tunnels "
                  "(mint_capability); until then the proxy challenges every request";
}

TEST_F(EndToEndTest, TheAppsMenuAndPageReflectEachStep) {
  GTEST_SKIP() << "waits for the app's launch sequence, status menu and page bridge";
}

TEST_F(EndToEndTest, ARemovalRequestedFromThePageCompletesAfterTheBackendCommitsIt) {
  GTEST_SKIP() << "waits for the removal coordinator (queue_removal) and the page bridge; "
                  "scripts/uninstall then finishes with only the empty filter state left";
}

} // namespace
} // namespace qm
