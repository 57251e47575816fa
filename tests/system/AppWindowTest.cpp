// The app's window under Xvfb inside the sandbox: the web app is served over
// https by a fake under the trusted host, mapped in the sandbox's own hosts
// file with its authority trusted only there.

#include "platform/linux/secret/PrivateSessionBus.h"
#include "support/AppSandbox.h"
#include "support/ChildProcess.h"
#include "support/SandboxedTest.h"
#include "support/TestCertificates.h"
#include "support/XvfbDisplay.h"

#include <httplib.h>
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
constexpr const char *kOtherHost = "untrusted.example";

// Reports scripts make to the server they came from.
const char *kReportScript = R"JS(
const report = (name, extra) => fetch('/report/' + name, { method: 'POST', body: JSON.stringify(
  Object.assign({ isMac: window.isQuillmarchMac === true,
    version: window.quillmarchVersion || null,
    dictation: !!(window.quillmarchCapabilities && window.quillmarchCapabilities.dictation),
    device: window.__quillmarchDevice || null }, extra || {})) });
const tryToMessage = (type) => {
  try { window.parent.postMessage({ __quillmarchRelay: 'quillmarch', body: { type } }, '*'); } catch (e) {}
  try { window.webkit.messageHandlers.quillmarch.postMessage({ type }); } catch (e) {}
};
)JS";

// One https host of the fake web: pages by path, what scripts reported, and
// the requests for "/".
class FakeWebHost {
public:
  FakeWebHost(const std::string &host, const std::string &address, const fs::path &folder)
      : certificates_(fakes::TestCertificates::issueFor(host)) {
    const fs::path cert = folder / (host + ".crt");
    const fs::path key = folder / (host + ".key");
    std::ofstream(cert) << certificates_.serverCertificatePem;
    std::ofstream(key) << certificates_.serverKeyPem;
    server_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    server_->Get("/(.*)", [this](const httplib::Request &request, httplib::Response &response) {
      std::lock_guard lock(mutex_);
      if (request.path == "/") {
        rootUserAgents_.push_back(request.get_header_value("User-Agent"));
      }
      const auto page = pages_.find(request.path);
      if (page == pages_.end()) {
        response.status = 404;
        return;
      }
      response.set_content(page->second, "text/html");
    });
    server_->Post("/report/(.*)", [this](const httplib::Request &request, httplib::Response &) {
      std::lock_guard lock(mutex_);
      reports_[request.matches[1]] = nlohmann::json::parse(request.body, nullptr, false);
    });
    address_ = address;
  }
  ~FakeWebHost() { stop(); }

  const std::string &authorityPem() const { return certificates_.authorityPem; }
  void setPage(const std::string &path, const std::string &html) {
    std::lock_guard lock(mutex_);
    pages_[path] = html;
  }
  bool start() {
    if (!server_->bind_to_port(address_, 443)) {
      return false;
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    return true;
  }
  void stop() {
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }
  std::optional<nlohmann::json> report(const std::string &name) {
    std::lock_guard lock(mutex_);
    const auto found = reports_.find(name);
    return found == reports_.end() ? std::nullopt : std::optional(found->second);
  }
  std::vector<std::string> rootUserAgents() {
    std::lock_guard lock(mutex_);
    return rootUserAgents_;
  }

private:
  fakes::TestCertificates certificates_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::string address_;
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, std::string> pages_;
  std::map<std::string, nlohmann::json> reports_;
  std::vector<std::string> rootUserAgents_;
};

std::string page(const std::string &body) {
  return std::string("<!doctype html><html><head><script>") + kReportScript + "</script>" + body +
         "</head><body style=\"background:#2a7\"><h1>Corvanta test page</h1></body></html>";
}

std::string appPage(bool navigateAway) {
  return page(std::string("<script>report('top'); window.webkit.messageHandlers.quillmarch."
                          "postMessage({ type: 'hello_from_top' });") +
              (navigateAway ? "location.href = 'https://untrusted.example/top';" : "") +
              "</script>") +
         "<iframe src=\"/frame\"></iframe><iframe src=\"https://untrusted.example/frame\">"
         "</iframe>";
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

void bindFile(const fs::path &file, const char *target) {
  ASSERT_EQ(::mount(file.c_str(), target, nullptr, MS_BIND, nullptr), 0) << target;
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

  FakeWebHost app(kTrustedHost, "127.0.0.1", folder);
  FakeWebHost other(kOtherHost, "127.0.0.2", folder);
  app.setPage("/", appPage(false));
  app.setPage("/frame", page("<script>report('frame'); tryToMessage('from_same_origin_frame');"
                             "</script>"));
  other.setPage("/frame", page("<script>report('xframe'); tryToMessage('from_cross_origin_frame');"
                               "report('xframe-tried');</script>"));
  other.setPage("/top", page("<script>report('xtop'); tryToMessage('from_untrusted_top');"
                             "</script>"));
  std::ofstream(folder / "hosts") << "127.0.0.1 localhost\n127.0.0.1 " << kTrustedHost
                                  << "\n127.0.0.2 " << kOtherHost << "\n";
  std::ofstream(folder / "ca.crt") << app.authorityPem() << other.authorityPem();
  bindFile(folder / "hosts", "/etc/hosts");
  // GLib asks the resolver per address family with AI_ADDRCONFIG, which finds
  // nothing while the namespace has only loopback addresses: give it one
  // (a documentation address on lo, in this network namespace only).
  ASSERT_EQ(testing::runCommand({"ip", "addr", "add", "192.0.2.10/32", "dev", "lo"}).exitStatus, 0);
  bindFile(folder / "ca.crt", "/etc/ssl/certs/ca-certificates.crt");

  testing::XvfbDisplay display;
  ASSERT_TRUE(display.ok());
  testing::PrivateSessionBus bus;
  const std::vector<std::pair<std::string, std::string>> environment = {
      {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"},
      {"NO_AT_BRIDGE", "1"},
      // Painted into the X window itself, so the screenshot shows the page.
      {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
      {"ASAN_OPTIONS", "detect_leaks=0"}};
  const fs::path logPath = folder / "app.log";
  const auto log = [&] { return testing::readText(logPath).value_or(""); };

  // The app runs only from the Applications folder.
  constexpr const char *installedApp = "/Applications/Corvanta.app/Contents/MacOS/quillmarch-app";
  ASSERT_TRUE(testing::installOnFreshFolder(QM_APP_PATH, installedApp));

  // The server is not up yet: the app retries on its schedule.
  testing::ChildProcess appProcess({installedApp}, environment, logPath);
  ASSERT_TRUE(testing::waitFor(30, [&] {
    return log().find("retry timer gen 2") != std::string::npos;
  })) << log();
  EXPECT_NE(log().find("didFail gen 1 NSURLErrorDomain -1004"), std::string::npos) << log();
  ASSERT_TRUE(app.start());
  ASSERT_TRUE(other.start());

  ASSERT_TRUE(testing::waitFor(40, [&] {
    return app.report("top") && app.report("frame") && other.report("xframe-tried") &&
           log().find("didFinish") != std::string::npos;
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
  // Only the trusted top page's own message got through.
  ASSERT_TRUE(testing::waitFor(10, [&] {
    return log().find("[WebViewBridge] Page message type=hello_from_top") != std::string::npos;
  })) << log();
  EXPECT_EQ(log().find("type=from_"), std::string::npos) << log();

  testing::X11TopLevel x11;
  ASSERT_TRUE(x11.connected());
  std::optional<Window> window;
  ASSERT_TRUE(testing::waitFor(10, [&] {
    window = x11.find("Corvanta");
    return window && x11.isShown(*window);
  }));
  fs::create_directories(QM_TEST_ARTIFACTS);
  EXPECT_TRUE(x11.savePng(*window, std::string(QM_TEST_ARTIFACTS) + "/app-window.png"));

  // Closing hides the window; activating the app again shows the same page.
  const std::size_t loadsBeforeClose = app.rootUserAgents().size();
  x11.askToClose(*window);
  ASSERT_TRUE(testing::waitFor(10, [&] { return !x11.isShown(*window); }));
  EXPECT_EQ(::kill(appProcess.pid(), 0), 0);
  {
    testing::ChildProcess second({installedApp}, environment, folder / "second.log");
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
  EXPECT_EQ(log().find("type=from_"), std::string::npos) << log();

  appProcess.stop();
  other.stop();
  app.stop();
}

} // namespace
} // namespace qm
