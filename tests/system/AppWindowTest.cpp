// The app's window under Xvfb inside the sandbox: the web app is served over
// https by a fake under the trusted host, mapped in the sandbox's own hosts
// file with its authority trusted only there.

#include "platform/linux/secret/PrivateSessionBus.h"
#include "support/AppSandbox.h"
#include "support/ChildProcess.h"
#include "support/FakeWebHost.h"
#include "support/SandboxedTest.h"
#include "support/TestCertificates.h"
#include "support/XvfbDisplay.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sys/mount.h>
#include <thread>

// Last: Xlib defines macros (None, Success) that other headers use as names.
#include "support/X11TopLevel.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

constexpr const char *innerVariable = "QM_APP_WINDOW_TEST_INNER";
constexpr const char *kTrustedHost = "quillmarch.example";
// A host the window may show but that is not the web app: no bridge there.
constexpr const char *kOtherHost = "help.quillmarch.example";

// Reports scripts make to the server they came from.
const char *kReportScript = R"JS(
const report = (name, extra) => fetch('/report/' + name, { method: 'POST', body: JSON.stringify(
  Object.assign({ isMac: window.isQuillmarchMac === true,
    version: window.quillmarchVersion || null,
    dictation: !!(window.quillmarchCapabilities && window.quillmarchCapabilities.dictation),
    device: window.__quillmarchDevice || null }, extra || {})) });
const tryToMessage = (token) => {
  const body = { type: 'auth_token', token };
  try { window.parent.postMessage({ __quillmarchRelay: 'quillmarch', body }, '*'); } catch (e) {}
  try { window.webkit.messageHandlers.quillmarch.postMessage(body); } catch (e) {}
};
)JS";

std::string page(const std::string &body) {
  return std::string("<!doctype html><html><head><script>") + kReportScript + "</script>" + body +
         "</head><body style=\"background:#2a7\"><h1>Corvanta test page</h1></body></html>";
}

std::string appPage(bool navigateAway) {
  return page(std::string("<script>report('top'); window.webkit.messageHandlers.quillmarch."
                          "postMessage({ type: 'force_sync' });") +
              (navigateAway ? "location.href = 'https://" + std::string(kOtherHost) + "/top';"
                            : "") +
              "</script>") +
         "<iframe src=\"/frame\"></iframe><iframe src=\"https://" + kOtherHost +
         "/frame\"></iframe>";
}

std::optional<pid_t> webProcess() {
  for (const auto &entry : fs::directory_iterator("/proc")) {
    const auto comm = testing::readText(entry.path() / "comm");
    if (comm && comm->rfind("WebKitWebProces", 0) == 0) {
      return static_cast<pid_t>(std::stol(entry.path().filename().string()));
    }
  }
  return std::nullopt;
}

TEST(AppWindowTest, LoadsTheWebAppWithItsGlobalsRecoversAndKeepsItsPageWhenClosed) {
  bool inside = false;
  testing::enterSandbox(inside, innerVariable, QM_SANDBOX_SCRIPT);
  if (!inside) {
    return;
  }
  // The app's home folder and the X sockets stay inside the sandbox.
  const fs::path folder = testing::prepareAppSandbox("app-window");
  ASSERT_FALSE(folder.empty());

  using testing::FakeWebHost;
  FakeWebHost app(kTrustedHost, "127.0.0.1", folder);
  FakeWebHost other(kOtherHost, "127.0.0.2", folder);
  app.setPage("/", appPage(false));
  app.setPage("/frame", page("<script>report('frame'); tryToMessage('from_same_origin_frame');"
                             "</script>"));
  other.setPage("/frame", page("<script>report('xframe'); tryToMessage('from_cross_origin_frame');"
                               "report('xframe-tried');</script>"));
  other.setPage("/top", page("<script>report('xtop'); tryToMessage('from_untrusted_top');"
                             "</script>"));
  ASSERT_TRUE(testing::installFakeWeb(folder, {&app, &other}));

  testing::XvfbDisplay display;
  ASSERT_TRUE(display.ok());
  testing::PrivateSessionBus bus;
  auto environment = testing::appWindowEnvironment();
  // The app's trace of its page loads says when it retries.
  environment.emplace_back("QUILLMARCH_APP_DEBUG", "1");
  const fs::path logPath = folder / "app.log";
  const auto log = [&] { return testing::readText(logPath).value_or(""); };

  // The app runs only from the Applications folder.
  ASSERT_TRUE(testing::installOnFreshFolder(QM_APP_PATH, testing::kInstalledAppProgram));
  // Its icon where the package puts it in the bundle.
  const fs::path icons = "/Applications/Corvanta.app/Contents/Resources/icons";
  fs::create_directories(icons);
  fs::copy_file(std::string(QM_SOURCE_DIR) +
                    "/src/app/desktop/icons/com.corvanta.QuillmarchMac.svg",
                icons / "com.corvanta.QuillmarchMac.svg", fs::copy_options::overwrite_existing);
  // The server is not up yet: the app retries on its schedule.
  testing::ChildProcess appProcess({testing::kInstalledAppProgram}, environment, logPath);
  ASSERT_TRUE(testing::waitFor(30, [&] {
    return log().find("retry timer gen 2") != std::string::npos;
  })) << log();
  EXPECT_NE(log().find("didFail gen 1 NSURLErrorDomain -1004"), std::string::npos) << log();
  ASSERT_TRUE(app.start());
  ASSERT_TRUE(other.start());

  ASSERT_TRUE(testing::waitFor(40, [&] {
    // Each report is a fetch of its own: "xframe-tried" may come before "xframe".
    return app.report("top") && app.report("frame") && other.report("xframe") &&
           other.report("xframe-tried") && log().find("didFinish") != std::string::npos;
  })) << log();
  const nlohmann::json top = *app.report("top");
  EXPECT_EQ(top["isMac"], true);
  EXPECT_EQ(top["version"], "1.1.0");
  EXPECT_EQ(top["dictation"], true);
  EXPECT_TRUE(top["device"]["id"].is_string() && !top["device"]["id"].get<std::string>().empty());
  EXPECT_TRUE(top["device"]["name"].is_string());
  EXPECT_EQ((*app.report("frame"))["isMac"], false);
  EXPECT_EQ((*other.report("xframe"))["isMac"], false);
  EXPECT_EQ((*other.report("xframe"))["device"], nullptr);
  for (const std::string &agent : app.rootUserAgents()) {
    EXPECT_TRUE(agent.ends_with("QuillmarchMac/1.1.0")) << agent;
  }
  // Only the trusted top page's own message got through (to a daemon that
  // is not there).
  ASSERT_TRUE(testing::waitFor(10, [&] {
    return log().find("[QuillmarchMac] force_sync bridge: failed") != std::string::npos;
  })) << log();
  EXPECT_EQ(log().find("auth_token bridge"), std::string::npos) << log();

  testing::X11TopLevel x11;
  ASSERT_TRUE(x11.connected());
  std::optional<Window> window;
  ASSERT_TRUE(testing::waitFor(10, [&] {
    window = x11.find("Corvanta");
    return window && x11.isShown(*window);
  }));
  fs::create_directories(QM_TEST_ARTIFACTS);
  EXPECT_TRUE(x11.savePng(*window, std::string(QM_TEST_ARTIFACTS) + "/app-window.png"));
  // Task bars show its icon, and the desktop ties the window to its entry.
  EXPECT_TRUE(x11.hasIcon(*window));
  const auto names = x11.wmClass(*window);
  ASSERT_TRUE(names);
  const std::string entry = testing::readText(std::string(QM_SOURCE_DIR) +
                                              "/src/app/desktop/com.corvanta.QuillmarchMac.desktop")
                                .value_or("");
  const auto key = entry.find("\nStartupWMClass=");
  ASSERT_NE(key, std::string::npos) << entry;
  const std::string wmClass = entry.substr(key + 16, entry.find('\n', key + 16) - key - 16);
  EXPECT_TRUE(wmClass == names->first || wmClass == names->second)
      << wmClass << " vs " << names->first << " / " << names->second;

  // Closing hides the window; activating the app again shows the same page.
  const std::size_t loadsBeforeClose = app.rootUserAgents().size();
  x11.askToClose(*window);
  ASSERT_TRUE(testing::waitFor(10, [&] { return !x11.isShown(*window); }));
  EXPECT_EQ(::kill(appProcess.pid(), 0), 0);
  {
    testing::ChildProcess second({testing::kInstalledAppProgram}, environment,
                                 folder / "second.log");
    ASSERT_TRUE(testing::waitFor(20, [&] { return x11.isShown(*window); }))
        << testing::readText(folder / "second.log").value_or("");
  }
  EXPECT_EQ(app.rootUserAgents().size(), loadsBeforeClose);

  // A crashed web process reloads; this time the page moves to a host that
  // is not trusted, which gets none of the globals.
  app.setPage("/", appPage(true));
  const auto process = webProcess();
  ASSERT_TRUE(process);
  ASSERT_EQ(::kill(*process, SIGKILL), 0);
  ASSERT_TRUE(testing::waitFor(40, [&] {
    return app.rootUserAgents().size() > loadsBeforeClose && other.report("xtop");
  })) << log();
  EXPECT_NE(log().find("content process terminated"), std::string::npos) << log();
  EXPECT_EQ((*other.report("xtop"))["isMac"], false);
  EXPECT_EQ((*other.report("xtop"))["device"], nullptr);
  EXPECT_EQ(log().find("auth_token bridge"), std::string::npos) << log();

  appProcess.stop();
  other.stop();
  app.stop();
}

} // namespace
} // namespace qm
