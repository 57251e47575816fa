// The whole system as a user meets it, inside the sandbox with its stand-in
// internet: installed with scripts/install, the daemon and the content filter
// run by the sandbox's service manager, a signed-in device against a fake
// backend, and the app on a virtual display whose menu follows each step. The
// steps share the bring-up of scripts/run (tests/support/sandbox-system.sh).
// Steps that need parts of the system not built yet are tests of their own
// that say what they wait for.

#include "support/ExportedMenu.h"
#include "support/FakeBackend.h"
#include "support/ProxyClient.h"
#include "support/SandboxApps.h"
#include "support/SandboxedTest.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <string>
#include <vector>

// Last: Xlib defines macros (None, Success) that other headers use as names.
#include "support/X11TopLevel.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::readText;
using testing::runCommand;
using testing::waitFor;

constexpr const char *innerVariable = "QM_END_TO_END_TEST_INNER";
const std::string systemSteps = std::string(QM_SOURCE_DIR) + "/tests/support/sandbox-system.sh";
const std::string filterState = "/Library/Application Support/Quillmarch/filter_state.json";
const std::string daemonLog = "/var/log/quillmarch-daemon.log";
const std::string daemonSocket = "/var/run/com.corvanta.daemon.sock";
const std::string appLog = "/var/log/quillmarch-app.log";
const std::string nativeHost = "/usr/libexec/quillmarch/quillmarch-native-host";
// What the web app's stand-in prints (tests/support/sandbox-system.sh).
const std::string webAppOutput = "/run/qm-web-app/out";
// The stand-in internet's sites (tests/support/sandbox-system.sh).
const std::string allowedAddress = "198.51.100.10";
const std::string blockedAddress = "198.51.100.20";
constexpr const char *meteredSite = "video.example";
constexpr const char *meteredTarget = "video.example:443";
constexpr const char *webSession = "web-session-1";
constexpr const char *blockedAppId = "com.example.distraction";

json policy(const std::vector<std::string> &blockedDomains) {
  json frame = fakes::FakeBackend::defaultBlockingState();
  frame["should_block"] = true;
  frame["blocked_domains"] = blockedDomains;
  frame["blocked_apps"] = json::array({blockedAppId});
  return frame;
}

// Blocking lifted, video.example metered by the daemon and leased to this
// device's web session while `energy` lasts.
json meteredPolicy(double energy, int generation) {
  json frame = policy({"blocked.example", "allowed.example"});
  frame["should_block"] = false;
  frame["energy"] = energy;
  frame["auto_track_domains"] = {meteredSite};
  frame["web_metering_owner"] = "daemon";
  frame["metered_should_serve"] = {meteredSite};
  frame["user_id"] = 42;
  frame["state_gen"] = generation;
  frame["active_sessions"] = {{{"id", webSession}, {"is_web", true}}};
  return frame;
}

bool filterStateNames(const std::string &address) {
  return readText(filterState).value_or("").find("\"" + address + "\"") != std::string::npos;
}

// curl's view of one plain-HTTP fetch: its exit status and what it printed.
testing::CommandOutcome fetch(const std::string &site) {
  return runCommand({"curl", "-sS", "--max-time", "5", "http://" + site + "/"});
}

// One request on the control socket from the native host's install path.
std::string sendAsNativeHost(const json &request) {
  return runCommand({nativeHost, daemonSocket, request.dump()}).output;
}

std::string logs() {
  return "daemon log:\n" + readText(daemonLog).value_or("(none)") + "\ncontent filter log:\n" +
         readText("/var/log/qm-services/com.corvanta.QuillmarchMac.Sievelark.service.log")
             .value_or("(none)");
}

// The metered proxy's port, from the daemon's log; 0 until it listens.
std::uint16_t proxyPort() {
  const std::string listening = "MeteredProxy: listening on 127.0.0.1:";
  const std::string text = readText(daemonLog).value_or("");
  const auto at = text.find(listening);
  return at == std::string::npos
             ? 0
             : static_cast<std::uint16_t>(std::atoi(text.c_str() + at + listening.size()));
}

// Whether the tunnel on `fd` was cut: closed or reset within `seconds`.
bool tunnelCut(int fd, int seconds) {
  pollfd ready{fd, POLLIN, 0};
  if (::poll(&ready, 1, seconds * 1000) != 1) {
    return false;
  }
  char byte = 0;
  errno = 0;
  const ssize_t got = ::read(fd, &byte, 1);
  return got == 0 || (got < 0 && errno == ECONNRESET);
}

// The visible lines of the exported menu as a picture: no tray host runs
// under Xvfb to pop the menu up, so pango renders what a host would list.
bool saveMenuPicture(testing::ExportedMenu &menu, const std::string &path) {
  std::string text;
  for (const auto &line : menu.lines()) {
    if (line.visible) {
      text += (line.label.empty() ? std::string("────────────") : line.label) + "\n";
    }
  }
  if (!text.empty()) {
    text.pop_back();
  }
  return !text.empty() && runCommand({"pango-view", "--no-display", "--font=Sans 11", "--margin=10",
                                      "--background=#f6f6f6", "--foreground=#222222",
                                      "--output=" + path, "--text=" + text})
                                  .exitStatus == 0;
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
    // The metered site's web session, as the backend opens and keeps it.
    backend->on("POST", "/tasks/auto-track/",
                fakes::FakeReply::json({{"session_id", webSession},
                                        {"should_block", false},
                                        {"metered_should_serve", {meteredSite}},
                                        {"state_gen", 1}}));
    backend->on("POST", "/tasks/auto-track/heartbeat/", fakes::FakeReply::json(json::object()));
    const auto up = steps("qm_private_system_folders && qm_stand_in_internet " +
                          testing::shellQuoted(QM_STAND_IN_SERVERS) + " && qm_backend_url " +
                          testing::shellQuoted(backend->baseURL()) +
                          " && qm_sign_in && qm_install " + testing::shellQuoted(QM_BUILD_DIR));
    ASSERT_EQ(up.exitStatus, 0) << up.output;
  }

  // The installed app with the web app's stand-in, on a virtual display and
  // the sandbox's session bus, which this process then uses too.
  void startApp() {
    const auto shown = steps("qm_web_app " + testing::shellQuoted(QM_FAKE_WEB_APP_PATH) +
                             " && unset DISPLAY && ASAN_OPTIONS=detect_leaks=0 qm_app");
    ASSERT_EQ(shown.exitStatus, 0) << shown.output;
    const auto display = readText("/run/qm-xvfb.display");
    ASSERT_TRUE(display);
    ::setenv("DISPLAY", (":" + display->substr(0, display->find('\n'))).c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/qm-session-bus", 1);
  }

  // The policy the backend serves from now on, pushed to the device as well.
  void push(const json &frame, int sequence) {
    backend->on("GET", fakes::FakeBackend::blockingStatePath, fakes::FakeReply::json(frame));
    backend->events().pushEnvelope("blocking_state_changed", frame, sequence);
  }

  bool inside = false;
  std::unique_ptr<fakes::FakeBackend> backend;
};

TEST_F(EndToEndTest, ASignedInDeviceSyncsEnforcesFollowsPushesAndMetersASite) {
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

  // The app starts now, so its launch overlaps the steps below; its menu
  // follows the daemon from here on.
  ASSERT_NO_FATAL_FAILURE(startApp());
  testing::ExportedMenu menu;
  const auto menuShows = [&](const std::string &prefix) {
    return waitFor(30, [&] { return menu.line(prefix).has_value(); });
  };
  const auto appLogText = [] { return readText(appLog).value_or("(no app log)"); };
  EXPECT_TRUE(menuShows("Blocking: Active (10.00 Coins)")) << appLogText();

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
  push(policy({"blocked.example", "allowed.example"}), 7);
  ASSERT_TRUE(waitFor(10, [] { return filterStateNames(allowedAddress); })) << logs();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - pushed).count();
  RecordProperty("push_to_filter_state_ms", static_cast<int>(seconds * 1000));
  EXPECT_EQ(backend->requestsTo(fakes::FakeBackend::blockingStatePath).size(), polls);
  EXPECT_NE(fetch("allowed.example").exitStatus, 0) << logs();

  // Blocking lifts and video.example becomes metered: the menu says so.
  push(meteredPolicy(10, 1), 8);
  EXPECT_TRUE(menuShows("Blocking: Inactive (10.00 Coins)")) << appLogText();

  // The browser shows the metered site. The browser's side speaks from the
  // native host's install path; the control client stands there for it.
  ASSERT_TRUE(
      fs::copy_file(QM_CONTROL_CLIENT_PATH, nativeHost, fs::copy_options::overwrite_existing));
  ASSERT_TRUE(waitFor(20, [] {
    return sendAsNativeHost({{"type", "metered_open_set"},
                             {"parents", {meteredSite}},
                             {"seq", 1},
                             {"instance", "end-to-end-browser"},
                             {"query_ok", true}}) == "{\"ok\":true}\n";
  })) << logs();
  ASSERT_TRUE(backend->waitForRequests("/tasks/auto-track/", 1, std::chrono::seconds(20)))
      << logs();

  // Challenged by the proxy, a capability minted over the socket, admitted:
  // bytes reach the site and come back.
  ASSERT_TRUE(waitFor(20, [] { return proxyPort() != 0; })) << logs();
  const int tunnel = testing::connectLoopbackPort(proxyPort(), 20);
  ASSERT_GE(tunnel, 0);
  const std::string nonce =
      testing::nonceOf(testing::sendForHead(tunnel, testing::connectRequest(meteredTarget)));
  ASSERT_NE(nonce, "") << logs();
  std::string minted;
  ASSERT_TRUE(waitFor(20,
                      [&] {
                        minted = sendAsNativeHost({{"type", "mint_capability"},
                                                   {"nonce", nonce},
                                                   {"dest", meteredTarget}});
                        return minted.find("\"ok\":true") != std::string::npos;
                      }))
      << minted << logs();
  const std::string capability = json::parse(minted).at("capability");
  EXPECT_EQ(testing::sendForHead(tunnel, testing::connectRequest(meteredTarget, capability)),
            "HTTP/1.1 200 Connection Established\r\n\r\n")
      << logs();
  (void)::send(tunnel, "through", 7, MSG_NOSIGNAL);
  EXPECT_EQ(testing::readBytes(tunnel, 7), "through") << logs();

  // Energy runs out: the session closes at the backend, its tunnel is cut,
  // and the menu shows no coins left.
  push(meteredPolicy(0, 2), 9);
  EXPECT_TRUE(tunnelCut(tunnel, 20)) << logs();
  ::close(tunnel);
  EXPECT_TRUE(backend->waitForRequests("/tasks/auto-track/close/", 1, std::chrono::seconds(20)))
      << logs();
  EXPECT_TRUE(waitFor(30, [&] {
    const auto line = menu.line("Blocking: ");
    return line && line->label.find("(0.00 Coins)") != std::string::npos;
  })) << appLogText();

  // The app's window and its menu are kept as pictures.
  ASSERT_TRUE(waitFor(60, [] {
    return readText(webAppOutput).value_or("").find("painted") != std::string::npos;
  })) << appLogText();
  testing::X11TopLevel x11;
  ASSERT_TRUE(x11.connected());
  std::optional<Window> window;
  ASSERT_TRUE(waitFor(10, [&] {
    window = x11.find("Corvanta");
    return window && x11.isShown(*window);
  }));
  fs::create_directories(QM_TEST_ARTIFACTS);
  EXPECT_TRUE(x11.savePng(*window, std::string(QM_TEST_ARTIFACTS) + "/end-to-end-app-window.png"));
  EXPECT_TRUE(saveMenuPicture(menu, std::string(QM_TEST_ARTIFACTS) + "/end-to-end-app-menu.png"));
}

// The steps below wait for parts of the system that are not built yet; each
// becomes a step of the test above once they are.

TEST_F(EndToEndTest, TheAppsPageReflectsEachStep) {
  // Once the bridge is attached: at each step of the test above, wait for the
  // web app's stand-in to print "bridge quillmarch_blocking_status" with that
  // step's "blocking" and "energy".
  GTEST_SKIP() << "waits for the app to attach the web bridge to its window; until then the "
                  "page hears nothing of the daemon's state";
}

TEST_F(EndToEndTest, ARemovalRequestedFromThePageCompletesAfterTheBackendCommitsIt) {
  GTEST_SKIP() << "waits for the control socket's removal verbs and the page bridge; "
                  "scripts/uninstall then finishes with only the empty filter state left";
}

} // namespace
} // namespace qm
