// The page bridge of the app's window under Xvfb inside the sandbox: the fake
// web app posts a table of messages to a fake daemon socket, another frame
// tries to pass a token, links leave for the desktop's browser (a recording
// one), the page asks for the microphone and the camera, leaves for a host
// that is not the web app and comes back, hears device setup's state from
// the coordinator, and takes a device-setup link opened by a second start.

#include "platform/linux/secret/PrivateSessionBus.h"
#include "support/AppSandbox.h"
#include "support/ChildProcess.h"
#include "support/FakeControlSocket.h"
#include "support/FakeWebHost.h"
#include "support/SandboxedTest.h"
#include "support/XvfbDisplay.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sys/mount.h>

namespace qm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char *innerVariable = "QM_WEB_BRIDGE_TEST_INNER";
constexpr const char *kTrustedHost = "quillmarch.example";
constexpr const char *kOtherHost = "help.quillmarch.example"; // shown, not trusted
const std::string kOddDomain = "q\"uo\\te\nline.test";

// Every app event the page hears, reported in full after each one.
const char *kPageScript = R"JS(
const heard = [];
const send = (name, value) =>
  fetch('/report/' + name, { method: 'POST', body: JSON.stringify(value) });
for (const name of ['quillmarch_blocking_status', 'quillmarch_removal_state',
                    'quillmarch_request_onboarding_state', 'quillmarch_updater_state']) {
  window.addEventListener(name, (event) => {
    heard.push({ name, detail: event.detail === undefined ? null : event.detail });
    send(location.pathname === '/back' ? 'heard-back' : 'heard', heard);
  });
}
const post = (body) => window.webkit.messageHandlers.quillmarch.postMessage(body);
// Device setup as the coordinator publishes it, and a device-setup link taken
// from the app as soon as the app says one is pending.
window.addEventListener('quillmarch_device_setup_state',
                        (event) => send('setup-state', event.detail));
window.addEventListener('quillmarch_navigation_pending', () =>
  window.webkit.messageHandlers.quillmarchNav.postMessage({ type: 'take_pending_navigation' })
    .then((answer) => send('navigation', answer)));
const capture = (constraints, name) => navigator.mediaDevices.getUserMedia(constraints)
  .then(() => send(name, 'granted'), (error) => send(name, String(error && error.name)));
)JS";

std::string trustedPage(const std::string &body) {
  return std::string("<!doctype html><html><head><script>") + kPageScript + "</script></head>" +
         "<body>" + body + "</body></html>";
}

std::string otherPage(const std::string &body) {
  return "<!doctype html><html><body>" + body + "</body></html>";
}

// The page's requests: the status poll's own (which carry the filter's
// health report) are left out.
std::vector<json> parsedRequests(const testing::FakeControlSocket &daemon) {
  std::vector<json> out;
  for (const std::string &line : daemon.requests()) {
    json request = json::parse(line, nullptr, false);
    if (!request.is_object() || !request.contains("filter_health")) {
      out.push_back(std::move(request));
    }
  }
  return out;
}

// A desktop entry that writes every address it is given to a file, made the
// default browser through the user's own mimeapps.list.
void installRecordingBrowser(const fs::path &home, const fs::path &record) {
  fs::create_directories(home / ".local/share/applications");
  fs::create_directories(home / ".config");
  const fs::path recorder = home / "recorder.sh";
  std::ofstream(recorder) << "#!/bin/sh\necho \"$1\" >> " << record.string() << "\n";
  fs::permissions(recorder, fs::perms::owner_all);
  std::ofstream(home / ".local/share/applications/qm-recorder.desktop")
      << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << recorder.string()
      << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n";
  std::ofstream(home / ".config/mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/http=qm-recorder.desktop\n"
         "x-scheme-handler/https=qm-recorder.desktop\n";
}

TEST(WebBridgeTest, TrustedPageTalksToTheDaemonAndOnlyItHearsBack) {
  bool inside = false;
  testing::enterSandbox(inside, innerVariable, QM_SANDBOX_SCRIPT);
  if (!inside) {
    return;
  }
  const fs::path folder = testing::prepareAppSandbox("web-bridge");
  ASSERT_FALSE(folder.empty());
  const fs::path opened = folder / "opened.txt";
  installRecordingBrowser("/root", opened);

  testing::FakeControlSocket daemon("/var/run/com.corvanta.daemon.sock",
                                    [](const std::string &line) -> std::optional<std::string> {
                                      const json request = json::parse(line, nullptr, false);
                                      if (request.value("type", "") != "get_status") {
                                        return R"({"ok":true})";
                                      }
                                      return json{{"should_block", true},
                                                  {"energy", 12},
                                                  {"blocked_domains", {"a.test", kOddDomain}},
                                                  {"blocked_apps", json::array()}}
                                          .dump();
                                    });
  ASSERT_TRUE(daemon.listening());

  testing::FakeWebHost app(kTrustedHost, "127.0.0.1", folder);
  testing::FakeWebHost other(kOtherHost, "127.0.0.2", folder);
  const std::string frame =
      std::string("<iframe src=\"https://") + kOtherHost + "/frame\"></iframe>";
  app.setPage("/",
              trustedPage(frame + "<a id=\"out\" href=\"https://outside.test/page\">out</a>"
                                  "<a id=\"file\" href=\"file:///etc/passwd\">file</a><script>"
                                  "post({ type: 'auth_token', token: 'tok', device_id: 'dev-1' });"
                                  "post({ type: 'force_sync' });"
                                  "post({ type: 'get_blocking_status' });"
                                  "post({ type: 'logout' });"
                                  "post({ type: 'format_disk' });"
                                  "post({ type: 'get_device_setup_state' });"
                                  "post({ type: 3 });"
                                  "post(['force_sync']);"
                                  "send('ready', location.href);"
                                  // Then links, capture, and a trip to another host.
                                  "setTimeout(() => { document.getElementById('out').click();"
                                  "  document.getElementById('file').click(); }, 1000);"
                                  "setTimeout(() => { capture({ audio: true }, 'microphone');"
                                  "  capture({ video: true }, 'camera'); }, 1500);"
                                  "setTimeout(() => { send('stayed', location.href).then(() => {"
                                  "  location.href = 'https://help.quillmarch.example/away'; }); },"
                                  " 4000);"
                                  "</script>"));
  other.setPage("/frame", otherPage("<script>window.parent.postMessage({ __quillmarchRelay: "
                                    "'quillmarch', body: { type: 'auth_token', token: 'stolen' } "
                                    "}, '*');</script>"));
  other.setPage("/away", otherPage("<script>fetch('/report/away', { method: 'POST', body: '1' })"
                                   ".then(() => setTimeout(() => { location.href = 'https://" +
                                   std::string(kTrustedHost) + "/back'; }, 300));</script>"));
  app.setPage("/back", trustedPage("<script>send('back', location.href);</script>"));
  ASSERT_TRUE(testing::installFakeWeb(folder, {&app, &other}));
  ASSERT_TRUE(app.start());
  ASSERT_TRUE(other.start());

  testing::XvfbDisplay display;
  ASSERT_TRUE(display.ok());
  testing::PrivateSessionBus bus;
  const fs::path logPath = folder / "app.log";
  const auto log = [&] { return testing::readText(logPath).value_or(""); };
  auto environment = testing::appWindowEnvironment();
  environment.insert(environment.end(), {{"QM_WEBKIT_MOCK_CAPTURE_DEVICES", "1"},
                                         {"XDG_DATA_HOME", "/root/.local/share"},
                                         {"XDG_CONFIG_HOME", "/root/.config"}});
  // The app runs only from the Applications folder.
  ASSERT_TRUE(testing::installOnFreshFolder(QM_APP_PATH, testing::kInstalledAppProgram));
  testing::ChildProcess appProcess({testing::kInstalledAppProgram}, environment, logPath);

  // The table: exactly these requests, in this order; the rest asks nothing.
  ASSERT_TRUE(testing::waitFor(60, [&] { return parsedRequests(daemon).size() >= 3; })) << log();
  const std::vector<json> expected = {
      {{"type", "set_auth_token"}, {"token", "tok"}, {"device_id", "dev-1"}},
      {{"type", "force_sync"}},
      {{"type", "get_status"}}};
  EXPECT_EQ(parsedRequests(daemon), expected);

  // Device setup reaches the page from the coordinator: the status poll's
  // answers make the blocking service read as running.
  ASSERT_TRUE(testing::waitFor(30,
                               [&] {
                                 const auto state = app.report("setup-state");
                                 return state && state->value("schema", 0) == 1 &&
                                        (*state)["daemon"]["state"] == "running";
                               }))
      << log() << app.report("setup-state").value_or(json()).dump();
  EXPECT_TRUE((*app.report("setup-state"))["actions"].is_object());

  // The blocking status arrives with the odd domain unchanged.
  ASSERT_TRUE(testing::waitFor(20, [&] {
    const auto heard = app.report("heard");
    return heard && std::any_of(heard->begin(), heard->end(), [](const json &event) {
             return event["name"] == "quillmarch_blocking_status";
           });
  })) << log();
  const json heard = *app.report("heard");
  for (const json &event : heard) {
    if (event["name"] == "quillmarch_blocking_status") {
      EXPECT_EQ(event["detail"]["blockedDomains"], json({"a.test", kOddDomain}));
      EXPECT_EQ(event["detail"]["energy"], 12);
      EXPECT_EQ(event["detail"]["blocking"], true);
    }
  }

  // The other frame's token never reaches the daemon; the attempt is logged.
  ASSERT_TRUE(testing::waitFor(20, [&] {
    return log().find("[WebViewBridge] Ignoring 'auth_token' message — untrusted source frame "
                      "(mainFrame=false, origin=https://help.quillmarch.example)") !=
           std::string::npos;
  })) << log();
  EXPECT_EQ(log().find("stolen"), std::string::npos);

  // A web link leaves for the browser and the page stays; a file link goes
  // nowhere.
  ASSERT_TRUE(testing::waitFor(30, [&] { return app.report("stayed").has_value(); })) << log();
  EXPECT_EQ(*app.report("stayed"), "https://quillmarch.example/");
  ASSERT_TRUE(testing::waitFor(10, [&] { return fs::exists(opened); })) << log();
  EXPECT_EQ(testing::readText(opened).value_or(""), "https://outside.test/page\n");

  // The trusted page gets the microphone, never the camera.
  ASSERT_TRUE(testing::waitFor(10, [&] {
    return app.report("microphone") && app.report("camera");
  })) << log();
  EXPECT_EQ(*app.report("microphone"), "granted") << log();
  EXPECT_EQ(*app.report("camera"), "NotAllowedError") << log();
  EXPECT_NE(log().find("[MediaCapture] Denied type 0 for https://quillmarch.example "
                       "(mainFrame=true)"),
            std::string::npos)
      << log();

  // Away on a host that is not the web app, events are dropped; once the web
  // app is back, they arrive again.
  ASSERT_TRUE(testing::waitFor(30, [&] { return other.report("away").has_value(); })) << log();
  ASSERT_TRUE(testing::waitFor(30, [&] {
    const auto heard = app.report("heard-back");
    return heard && !heard->empty();
  })) << log();
  EXPECT_NE(log().find("[WebViewBridge] Dropping native → web delivery: current document is not "
                       "bridge-trusted"),
            std::string::npos)
      << log();
  EXPECT_EQ((*app.report("heard-back"))[0]["name"], "quillmarch_request_onboarding_state");
  EXPECT_EQ(parsedRequests(daemon).size(), 3u);
  EXPECT_EQ(log().find("stolen"), std::string::npos);

  // A device-setup link from a second start reaches the router: the page is
  // told one is pending and takes it with its token.
  {
    testing::ChildProcess second({testing::kInstalledAppProgram, "corvanta://open/device-setup"},
                                 environment, folder / "second.log");
    ASSERT_TRUE(testing::waitFor(30, [&] { return app.report("navigation").has_value(); }))
        << log();
  }
  const json navigation = *app.report("navigation");
  EXPECT_EQ(navigation.value("target", ""), "device-setup") << navigation.dump();
  EXPECT_EQ(navigation.value("token", "").size(), 36u) << navigation.dump();

  appProcess.stop();
  other.stop();
  app.stop();
}

} // namespace
} // namespace qm
