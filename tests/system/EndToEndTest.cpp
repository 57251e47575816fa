// The whole system as a user meets it, inside the sandbox with its stand-in
// internet: installed with scripts/install, the daemon and the content filter
// run by the sandbox's service manager, a signed-in device against a fake
// backend, and the app on a virtual display whose menu and page follow each
// step, until a removal asked for on the page takes the system away again.
// The steps share the bring-up of scripts/run (tests/support/sandbox-system.sh).

#include "base/files/Descriptor.h"
#include "base/time/TimeFormat.h"
#include "daemon/dns/FilterStateWriter.h"
#include "support/ExportedMenu.h"
#include "support/FakeBackend.h"
#include "support/ProxyClient.h"
#include "support/SandboxApps.h"
#include "support/SandboxedTest.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <optional>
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
const fs::path stateDir = "/Library/Application Support/Quillmarch";
const std::string filterState = stateDir / "filter_state.json";
const fs::path removalMarker = "/Library/Application Support/Quillmarch.removing";
const fs::path installedDaemon = "/Library/PrivilegedHelperTools/com.corvanta.daemon";
const std::string daemonLog = "/var/log/quillmarch-daemon.log";
const std::string daemonSocket = "/var/run/com.corvanta.daemon.sock";
const std::string appLog = "/var/log/quillmarch-app.log";
const std::string nativeHost = "/usr/libexec/quillmarch/quillmarch-native-host";
// What the web app's stand-in prints, and where it takes messages for its
// page to send (tests/support/sandbox-system.sh, tests/support/fake-web-app).
const std::string webAppOutput = "/run/qm-web-app/out";
const std::string toPage = "https://quillmarch.example/to-page";
// The stand-in internet's sites (tests/support/sandbox-system.sh).
const std::string allowedAddress = "198.51.100.10";
const std::string blockedAddress = "198.51.100.20";
constexpr const char *meteredSite = "video.example";
constexpr const char *meteredTarget = "video.example:443";
constexpr const char *webSession = "web-session-1";
constexpr const char *blockedAppId = "com.example.distraction";
// The account the metered policy syncs, and the removal it asks for.
constexpr const char *account = "42";
constexpr std::int64_t removalId = 77;
constexpr const char *pendingActions = "/tasks/block-lists/pending-actions/";
constexpr const char *appliedActions = "/tasks/block-lists/pending-actions/applied-device/";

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
             .value_or("(none)") +
         "\nservice manager calls:\n" + readText("/run/qm-services/calls").value_or("(none)");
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

// The detail of the last `event` the page heard from the app's bridge, as
// the web app's stand-in reported it; empty before the first.
std::string pageHeard(const std::string &event) {
  const std::string text = readText(webAppOutput).value_or("");
  const std::string line = "\nbridge " + event + " ";
  const auto at = text.rfind(line);
  if (at == std::string::npos) {
    return "";
  }
  const auto start = at + line.size();
  return text.substr(start, text.find('\n', start) - start);
}

// The last of what the web app's stand-in showed a person in `section`
// ("removal", "status"), as it reported it; empty before the first.
std::string pageShown(const std::string &section) {
  const std::string text = readText(webAppOutput).value_or("");
  const std::string line = "\nshown " + section + " ";
  const auto at = text.rfind(line);
  if (at == std::string::npos) {
    return "";
  }
  const auto start = at + line.size();
  return text.substr(start, text.find('\n', start) - start);
}

// The page sends `message` to the app's bridge, as a click on it would.
bool pageSends(const json &message) {
  return runCommand(
             {"curl", "-sS", "--max-time", "5", "--fail", "--data-binary", message.dump(), toPage})
             .exitStatus == 0;
}

// The removal row as the backend lists it once applied: the account had no
// cooldown left, so the request is applied at once.
json appliedRemoval() {
  return {{"id", removalId},
          {"action_type", "delete_daemon"},
          {"status", "applied"},
          {"this_device", true},
          {"device_acked_at", nullptr},
          {"origin", "in_app"},
          {"applied_at", timefmt::formatISO8601(static_cast<double>(std::time(nullptr)))}};
}

// Keeps a figure this run measured, for the people who read the run, in
// test-artifacts/NAME.txt.
void keepFigure(const std::string &name, int value) {
  std::error_code error;
  fs::create_directories(QM_TEST_ARTIFACTS, error);
  std::ofstream(fs::path(QM_TEST_ARTIFACTS) / (name + ".txt")) << value << "\n";
}

// The status item's menu as a tray host pops it up, as a picture of the GTK
// menu the display shows.
// Empty when saved, else what went wrong.
std::string saveMenuPicture(const std::string &path) {
  // The toolkit's font cache outlives the host, as it does the app.
  const auto shown = runCommand({"env", "ASAN_OPTIONS=detect_leaks=0", QM_MENU_HOST_PATH, path});
  return shown.exitStatus == 0 && fs::exists(path)
             ? std::string()
             : "menu host exited with " + std::to_string(shown.exitStatus) + ": " + shown.output;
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

TEST_F(EndToEndTest, ASignedInDeviceSyncsEnforcesFollowsPushesMetersASiteAndIsRemovedOnRequest) {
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
  // and its page follow the daemon from here on.
  ASSERT_NO_FATAL_FAILURE(startApp());
  testing::ExportedMenu menu;
  const auto menuShows = [&](const std::string &prefix) {
    return waitFor(30, [&] { return menu.line(prefix).has_value(); });
  };
  const auto pageShows = [](const std::string &detail, double seconds = 30) {
    return waitFor(seconds, [&] {
      return pageHeard("quillmarch_blocking_status").find(detail) != std::string::npos;
    });
  };
  const auto appLogText = [] { return readText(appLog).value_or("(no app log)"); };
  EXPECT_TRUE(menuShows("Blocking: Active (10.00 Coins)")) << appLogText();
  // The page loads with the app's window, which may take a while.
  EXPECT_TRUE(pageShows(R"("blocking":true,"energy":10,)", 60)) << appLogText();
  // The content filter runs under the service manager: the menu reads it so.
  EXPECT_TRUE(menuShows("✓ Content Filter")) << appLogText() << logs();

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
  const int pushMs = static_cast<int>(seconds * 1000);
  RecordProperty("push_to_filter_state_ms", pushMs);
  keepFigure("push_to_filter_state_ms", pushMs);
  // The goal is a second (a benchmark's business); twice that on a busy
  // machine is a fault.
  EXPECT_LE(pushMs, 2000) << logs();
  EXPECT_EQ(backend->requestsTo(fakes::FakeBackend::blockingStatePath).size(), polls);
  EXPECT_NE(fetch("allowed.example").exitStatus, 0) << logs();
  EXPECT_TRUE(pageShows(R"("allowed.example")")) << pageHeard("quillmarch_blocking_status");

  // Blocking lifts and video.example becomes metered: the menu says so.
  push(meteredPolicy(10, 1), 8);
  EXPECT_TRUE(menuShows("Blocking: Inactive (10.00 Coins)")) << appLogText();
  EXPECT_TRUE(pageShows(R"("blocking":false,"energy":10,)")) << appLogText();

  // The browser shows the metered site. The browser's side speaks from the
  // native host's install path; the control client stands there for it.
  ASSERT_TRUE(
      fs::copy_file(QM_CONTROL_CLIENT_PATH, nativeHost, fs::copy_options::overwrite_existing));
  // Set-group-ID again, as installed: the copy took the client's mode.
  fs::permissions(nativeHost, fs::perms::set_gid | fs::perms(0755));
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
  files::Descriptor connection(testing::connectLoopbackPort(proxyPort(), 20));
  ASSERT_TRUE(connection);
  const int tunnel = connection.get();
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
  connection.reset();
  EXPECT_TRUE(backend->waitForRequests("/tasks/auto-track/close/", 1, std::chrono::seconds(20)))
      << logs();
  // With no coins left the daemon blocks again: the menu and the page say so.
  EXPECT_TRUE(menuShows("Blocking: Active (0.00 Coins)")) << appLogText();
  EXPECT_TRUE(pageShows(R"("blocking":true,"energy":0,)")) << appLogText();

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
  EXPECT_EQ(saveMenuPicture(std::string(QM_TEST_ARTIFACTS) + "/end-to-end-app-menu.png"), "");

  // The removal, asked for on the page once it shows the synced account. The
  // backend applies it at once and then lists it as applied; the daemon
  // commits it at its next feed read, carries it out and its finisher
  // removes the service.
  backend->on("GET", pendingActions, fakes::FakeReply::json(json::array()));
  backend->on("GET", appliedActions, fakes::FakeReply::json(json::array()));
  backend->on("POST", std::string(pendingActions) + std::to_string(removalId) + "/teardown-ack/",
              fakes::FakeReply::json({{"closed_session_ids", json::array()}}));
  backend->respond("POST", pendingActions, [this](const fakes::RecordedRequest &) {
    const json row = appliedRemoval();
    backend->on("GET", appliedActions, fakes::FakeReply::json(json::array({row})));
    return fakes::FakeReply::json(row);
  });
  const auto removalShown = [] { return pageHeard("quillmarch_removal_state"); };
  ASSERT_TRUE(waitFor(30,
                      [&] {
                        const std::string shown = removalShown();
                        return shown.find(R"("state":"none")") != std::string::npos &&
                               shown.find(std::string(R"("account":")") + account + "\"") !=
                                   std::string::npos;
                      }))
      << removalShown() << appLogText();
  ASSERT_TRUE(pageSends({{"type", "request_uninstall"}, {"account", account}}));
  const auto queued = [&] {
    std::vector<fakes::RecordedRequest> posts;
    for (const auto &request : backend->requestsTo(pendingActions)) {
      if (request.method == "POST") {
        posts.push_back(request);
      }
    }
    return posts;
  };
  ASSERT_TRUE(waitFor(20, [&] { return !queued().empty(); })) << appLogText() << logs();
  EXPECT_EQ(json::parse(queued().front().body),
            (json{{"action_type", "delete_daemon"}, {"payload", {{"origin", "in_app"}}}}));
  EXPECT_EQ(queued().front().header("Authorization"), "Token run-dev-token");
  // The daemon's tick reads the feeds within 15 s, then serves leniently for
  // up to 10 s before its finisher starts.
  EXPECT_TRUE(waitFor(60,
                      [&] {
                        const std::string shown = removalShown();
                        return shown.find(R"("state":"committed")") != std::string::npos ||
                               shown.find(R"("state":"finishing")") != std::string::npos ||
                               shown.find(R"("state":"removed")") != std::string::npos;
                      }))
      << removalShown() << logs();
  ASSERT_TRUE(waitFor(90, [] {
    return !fs::exists(installedDaemon) && !fs::exists(fs::symlink_status(removalMarker));
  })) << logs();
  EXPECT_EQ(queued().size(), 1U);

  // scripts/uninstall removes the rest; only the empty filter state stays.
  const auto uninstalled = runCommand({std::string(QM_SOURCE_DIR) + "/scripts/uninstall"});
  EXPECT_EQ(uninstalled.exitStatus, 0) << uninstalled.output;
  std::vector<std::string> left;
  for (const auto &entry : fs::directory_iterator(stateDir)) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"filter_state.json"});
  EXPECT_TRUE(FilterStateWriter::isEmptyTerminal(filterState));
  for (const char *gone : {"/Applications/Corvanta.app", "/usr/libexec/quillmarch",
                           "/etc/systemd/system/com.corvanta.daemon.service"}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
}

// The app moved away while it runs: the daemon misses it, asks for its
// removal and withdraws the request once the app is back, and the window's
// removal line says each as the daemon does it, not what it last knew.
TEST_F(EndToEndTest, TheWindowOfAnAppMovedAwaySaysWhatTheDaemonDoesAboutIt) {
  testing::enterSandbox(inside, innerVariable, QM_SANDBOX_SCRIPT);
  if (!inside) {
    return;
  }
  ASSERT_NO_FATAL_FAILURE(bringUp());
  // The backend holds a request for the cooldown and lists it as pending
  // until it is withdrawn.
  auto held = std::make_shared<std::optional<json>>();
  auto heldLock = std::make_shared<std::mutex>();
  backend->on("GET", appliedActions, fakes::FakeReply::json(json::array()));
  backend->respond("GET", pendingActions, [held, heldLock](const fakes::RecordedRequest &) {
    std::lock_guard lock(*heldLock);
    return fakes::FakeReply::json(*held ? json::array({**held}) : json::array());
  });
  backend->respond("POST", pendingActions, [held, heldLock](const fakes::RecordedRequest &request) {
    const json body = json::parse(request.body, nullptr, false);
    const json row = {
        {"id", removalId},
        {"action_type", "delete_daemon"},
        {"status", "pending"},
        {"this_device", true},
        {"origin", body.is_object() ? body["payload"].value("origin", "") : ""},
        {"expires_at", timefmt::formatISO8601(static_cast<double>(std::time(nullptr) + 86400))},
        {"remaining_seconds", 86400}};
    std::lock_guard lock(*heldLock);
    *held = row;
    return fakes::FakeReply::json(row, 201);
  });
  const std::string heldRow = std::string(pendingActions) + std::to_string(removalId) + "/";
  backend->respond("DELETE", heldRow, [held, heldLock](const fakes::RecordedRequest &) {
    std::lock_guard lock(*heldLock);
    held->reset();
    return fakes::FakeReply::json(json::object());
  });
  ASSERT_TRUE(waitFor(30, [] { return filterStateNames(blockedAddress); })) << logs();
  ASSERT_NO_FATAL_FAILURE(startApp());
  const auto appLogText = [] { return readText(appLog).value_or("(no app log)"); };
  ASSERT_TRUE(waitFor(
      60,
      [] { return pageShown("removal").find(R"("State":"not asked for")") != std::string::npos; }))
      << pageShown("removal") << appLogText();

  ASSERT_EQ(runCommand({"mv", "/Applications/Corvanta.app", "/root/"}).exitStatus, 0);
  const auto requests = [&](const std::string &method, const std::string &path) {
    std::vector<fakes::RecordedRequest> found;
    for (const auto &request : backend->requestsTo(path)) {
      if (request.method == method) {
        found.push_back(request);
      }
    }
    return found;
  };
  // The daemon asks once the app has been gone past its grace.
  ASSERT_TRUE(waitFor(90, [&] { return !requests("POST", pendingActions).empty(); })) << logs();
  EXPECT_EQ(json::parse(requests("POST", pendingActions).front().body),
            (json{{"action_type", "delete_daemon"}, {"payload", {{"origin", "app_missing"}}}}));
  std::string away;
  EXPECT_TRUE(waitFor(
      30,
      [&] {
        away = pageShown("removal");
        return away.find(R"re("State":"asked for: waiting for the cooldown (this app is no )re"
                         R"re(longer where it was installed: it can ask for nothing until it )re"
                         R"re(is back)")re") != std::string::npos;
      }))
      << away << appLogText();
  // Moved, not deleted: the page says no more than the daemon knows.
  EXPECT_NE(away.find(R"("Asked for":"by the blocking service: the app was missing where it was )"
                      R"(installed")"),
            std::string::npos)
      << away;
  // Not removable, and the page says why, never a bare "no".
  EXPECT_NE(away.find(R"("Content filter removable":"no: )"), std::string::npos) << away;
  EXPECT_EQ(away.find("last known"), std::string::npos) << away;
  EXPECT_NE(away.find(R"("button":"disabled")"), std::string::npos) << away;

  // Back where it was installed: the daemon withdraws its request.
  ASSERT_EQ(runCommand({"mv", "/root/Corvanta.app", "/Applications/"}).exitStatus, 0);
  EXPECT_TRUE(waitFor(60, [&] { return !requests("DELETE", heldRow).empty(); })) << logs();
  std::string back;
  EXPECT_TRUE(waitFor(30,
                      [&] {
                        back = pageShown("removal");
                        return back.find(R"("State":"withdrawn: not asked for any more")") !=
                               std::string::npos;
                      }))
      << back << appLogText();
  EXPECT_EQ(back.find("moved away"), std::string::npos) << back;
  EXPECT_EQ(requests("POST", pendingActions).size(), 1u);
}

} // namespace
} // namespace qm
