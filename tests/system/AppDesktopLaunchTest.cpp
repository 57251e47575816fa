// The app's launch on a desktop under Xvfb with a private session bus and a
// fake daemon socket, inside the sandbox: the location check, the page load
// released by device setup's launch decision, links forwarded to the running
// app, the menu (following the daemon and device setup) read from where the
// status item exports it, a quit held by an install, and the inspector.

#include "platform/linux/secret/PrivateSessionBus.h"
#include "support/AppSandbox.h"
#include "support/ChildProcess.h"
#include "support/ExportedMenu.h"
#include "support/FakeControlSocket.h"
#include "support/SandboxedTest.h"
#include "support/StepWatch.h"
#include "support/XvfbDisplay.h"

#include <gio/gio.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sys/mount.h>
#include <sys/wait.h>

// Last: Xlib defines macros (None, Success) that other headers use as names.
#include "support/X11TopLevel.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

constexpr const char *innerVariable = "QM_APP_DESKTOP_LAUNCH_TEST_INNER";
constexpr const char *kInstalledApp = testing::kInstalledAppProgram;
constexpr const char *kLink = "corvanta://open/device-setup";

// The child has ended (a zombie, or gone); its ChildProcess reaps it.
bool exited(pid_t pid) {
  const auto stat = testing::readText("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) {
    return true;
  }
  const auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

void writeInspectorDate(double secondsAhead) {
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const fs::path folder = "/root/.config/com.corvanta.QuillmarchMac";
  fs::create_directories(folder);
  std::ofstream(folder / "defaults.json.tmp")
      << "{\"WebInspectorEnabledUntil\": {\"$date\": " << std::fixed << (now + secondsAhead)
      << "}}";
  fs::rename(folder / "defaults.json.tmp", folder / "defaults.json");
}

TEST(AppDesktopLaunchTest, LocationDeadlineLinksMenuHeldQuitAndInspector) {
  bool inside = false;
  testing::enterSandbox(inside, innerVariable, QM_SANDBOX_SCRIPT);
  if (!inside) {
    return;
  }
  // Under the test runner's 120 s, with room for the sandbox's own start: a
  // run that outlasts it says the step it was at.
  testing::StepWatch steps(100);
  using testing::waited;
  steps.step("the app's folders, Xvfb, the session bus");
  // The app's home folder and the X sockets stay inside the sandbox.
  const fs::path folder = testing::prepareAppSandbox("app-launch");
  ASSERT_FALSE(folder.empty());

  testing::XvfbDisplay display;
  ASSERT_TRUE(display.ok());
  testing::PrivateSessionBus bus;
  // The app's trace of its page loads says when the start is over.
  const std::vector<std::pair<std::string, std::string>> environment = {
      {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"},
      {"NO_AT_BRIDGE", "1"},
      {"ASAN_OPTIONS", "detect_leaks=0"},
      {"QUILLMARCH_APP_DEBUG", "1"}};
  testing::X11TopLevel x11;
  ASSERT_TRUE(x11.connected());

  // Started from the build folder: not an eligible place. The alert says so
  // and closing it ends the app.
  {
    steps.step("started from the build folder: the location alert");
    const fs::path logPath = folder / "ineligible.log";
    const auto log = [&] { return testing::readText(logPath).value_or(""); };
    testing::ChildProcess app({QM_APP_PATH}, environment, logPath);
    std::optional<Window> alert;
    ASSERT_TRUE(waited("the location alert shown", 30, [&] {
      alert = x11.find("Corvanta");
      return alert && x11.isShown(*alert);
    })) << log();
    EXPECT_NE(log().find("[AppLocation] ineligible (elsewhere): "), std::string::npos) << log();
    EXPECT_EQ(log().find("[Launch] seconds since console login"), std::string::npos) << log();
    x11.askToClose(*alert);
    ASSERT_TRUE(waited("the app's end once its alert closed", 20,
                       [&] { return exited(app.pid()); }))
        << log();
  }

  steps.step("installed, with a daemon that answers");
  // Installed, with a daemon that answers.
  ASSERT_TRUE(testing::installOnFreshFolder(QM_APP_PATH, kInstalledApp));
  // The status icons go into the bundle's resources, as a package puts them.
  const fs::path icons = "/Applications/Corvanta.app/Contents/Resources/icons";
  fs::create_directories(icons);
  fs::copy(fs::path(QM_SOURCE_DIR) / "src/app/desktop/icons", icons);
  fs::create_directories("/var/run");
  auto daemon = std::make_unique<testing::FakeControlSocket>(
      "/var/run/com.corvanta.daemon.sock", [](const std::string &) {
        return std::optional<std::string>(R"({"should_block":true,"energy":12.5})");
      });
  ASSERT_TRUE(daemon->listening());
  // A stand-in administrator run that lasts until the test lets it end.
  const fs::path release = folder / "install-may-end";
  std::ofstream(folder / "pkexec")
      << "#!/bin/sh\nwhile [ ! -e " << release << " ]; do sleep 0.1; done\nexit 0\n";
  // The machine may have no pkexec: it goes into an overlay of /usr/bin that
  // exists in this mount namespace only.
  const fs::path overlay = folder / "usr-bin";
  fs::create_directories(overlay);
  ASSERT_EQ(::mount("qm-usr-bin", overlay.c_str(), "tmpfs", 0, "mode=0755"), 0);
  fs::create_directories(overlay / "upper");
  fs::create_directories(overlay / "work");
  const std::string options = "lowerdir=/usr/bin,upperdir=" + (overlay / "upper").string() +
                              ",workdir=" + (overlay / "work").string();
  ASSERT_EQ(::mount("qm-usr-bin", "/usr/bin", "overlay", 0, options.c_str()), 0);
  fs::copy_file(folder / "pkexec", "/usr/bin/pkexec", fs::copy_options::overwrite_existing);
  fs::permissions("/usr/bin/pkexec", fs::perms(0755));
  // A service manager that knows no unit: no content filter is installed.
  fs::remove("/usr/bin/systemctl");
  std::ofstream("/usr/bin/systemctl")
      << "#!/bin/sh\n[ \"$1\" = show ] && printf 'LoadState=not-found\\nActiveState=inactive\\n"
         "UnitFileState=\\n'\nexit 0\n";
  fs::permissions("/usr/bin/systemctl", fs::perms(0755));
  fs::create_directories("/usr/libexec/quillmarch");
  ASSERT_EQ(::mount("qm-payload", "/usr/libexec/quillmarch", "tmpfs", 0, "mode=0755"), 0);
  std::ofstream("/usr/libexec/quillmarch/quillmarch-admin-helper") << "";
  std::ofstream("/usr/libexec/quillmarch/quillmarch-daemon") << "";
  // A native host and a browser that can take it: the install tap registers it.
  std::ofstream("/usr/libexec/quillmarch/quillmarch-native-host") << "#!/bin/sh\n";
  fs::permissions("/usr/libexec/quillmarch/quillmarch-native-host", fs::perms(0755));
  fs::create_directories("/root/.config/google-chrome");
  const fs::path manifest =
      "/root/.config/google-chrome/NativeMessagingHosts/com.corvanta.native_messaging.json";

  const fs::path logPath = folder / "app.log";
  const auto log = [&] { return testing::readText(logPath).value_or(""); };
  const auto logged = [&](const std::string &text) {
    return log().find(text) != std::string::npos;
  };
  testing::ChildProcess app({kInstalledApp}, environment, logPath);
  // Whatever ends the test, the stand-in administrator run ends before the
  // app is stopped: an app holding its quit for an install that never
  // finishes would never end, and the test's end would wait on it forever.
  struct ReleaseInstall {
    fs::path path;
    ~ReleaseInstall() { std::ofstream(path.string()) << ""; }
  } releaseInstall{release};
  testing::ExportedMenu menu;

  // Device setup reads the filter's properties: with no filter installed the
  // launch has nothing to replace and releases the page load at once, not at
  // the deadline. No logind: the login time is unknown and the window shows;
  // no tray host either, so the window would show anyway.
  steps.step("the installed app's launch: page load released");
  ASSERT_TRUE(waited("the page load released", 30, [&] {
    return logged("[ShellLoad] released (filter activation settled)");
  })) << log();
  EXPECT_TRUE(logged("[MenuBar] launch filter policy: skip")) << log();
  EXPECT_TRUE(waited("the login-time answer", 10, [&] {
    return logged("[Launch] seconds since console login=unknown → showsWindow=true");
  })) << log();

  steps.step("the menu follows the daemon");
  // The menu follows the daemon, as exported over the session bus.
  ASSERT_TRUE(waited("the menu's blocking line", 20, [&] {
    return menu.line("Blocking: Active (12.50 Coins)").has_value();
  })) << log();
  EXPECT_TRUE(menu.line("Open Corvanta"));
  EXPECT_FALSE(menu.line("Check for Updates")) << "no updater on Linux";
  // The item shows the blocking icon alone: no warning mark beside it while
  // the streak counts nothing.
  EXPECT_TRUE(waited("the blocking icon", 10, [&] {
    return menu.iconName().value_or("") == icons.string() + "/statusbar-block.svg";
  })) << menu.iconName().value_or("(none)");
  EXPECT_EQ(menu.label(), std::optional<std::string>(""));
  steps.step("the daemon gone: the menu says so and offers the install");
  daemon.reset();
  ASSERT_TRUE(waited("the menu's unreachable line", 20, [&] {
    return menu.line("Blocking service unreachable").has_value();
  })) << log();
  // The service lines follow device setup: the daemon's program is missing,
  // so the blocking service is offered for install.
  ASSERT_TRUE(waited("the menu's install line", 20, [&] {
    return menu.line("⚠ Install Blocking Service…").has_value();
  })) << log();

  steps.step("a link from a second start");
  // A link from a second start reaches the running app and brings its
  // window back; the same link again within 2 s is throttled.
  std::optional<Window> window;
  ASSERT_TRUE(waited("the window shown", 20, [&] {
    window = x11.find("Corvanta");
    return window && x11.isShown(*window);
  })) << log();
  x11.askToClose(*window);
  ASSERT_TRUE(waited("the window closed", 10, [&] { return !x11.isShown(*window); })) << log();
  {
    const fs::path secondLog = folder / "second.log";
    testing::ChildProcess second({kInstalledApp, kLink, kLink}, environment, secondLog);
    ASSERT_TRUE(waited("the second start's end", 20, [&] { return exited(second.pid()); }))
        << testing::readText(secondLog).value_or("");
  }
  ASSERT_TRUE(waited("the link and its throttled repeat", 10, [&] {
    return logged("[URLScheme] open/device-setup: bringing the window to the front") &&
           logged("[URLScheme] open/device-setup throttled");
  })) << log();
  EXPECT_TRUE(waited("the window shown again", 10, [&] { return x11.isShown(*window); }));

  // The inspector: a date six days ahead turns it on when the app is
  // activated; a date that passes turns it off at that date.
  steps.step("the inspector on, then off at its date");
  writeInspectorDate(6 * 86400);
  {
    testing::ChildProcess activation({kInstalledApp}, environment, folder / "third.log");
    ASSERT_TRUE(waited("the third start's end", 20, [&] { return exited(activation.pid()); }));
  }
  ASSERT_TRUE(waited("the inspector on", 10,
                     [&] { return logged("[WebInspector] Web Inspector on"); }))
      << log();
  writeInspectorDate(3);
  {
    testing::ChildProcess activation({kInstalledApp}, environment, folder / "fourth.log");
    ASSERT_TRUE(waited("the fourth start's end", 20, [&] { return exited(activation.pid()); }));
  }
  ASSERT_TRUE(waited("the inspector off", 20,
                     [&] { return logged("[WebInspector] Web Inspector off"); }))
      << log();
  EXPECT_TRUE(logged("Web Inspector switch value rejected and removed")) << log();

  steps.step("a quit held by the install, then let go");
  // Quit while the blocking service installs: the app waits, then quits.
  const auto serviceLine = menu.line("⚠ Install Blocking Service…");
  ASSERT_TRUE(serviceLine) << log();
  EXPECT_FALSE(fs::exists(manifest));
  ASSERT_TRUE(menu.click(serviceLine->id));
  // The click's answer comes before the app acts on it: a quit sent at once
  // can come first, and quits before any install, which then holds nothing.
  ASSERT_TRUE(waited("the install under way", 20, [&] {
    return menu.line("Blocking Service: installing…").has_value();
  })) << log();
  ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
  ASSERT_TRUE(waited("the quit held and its menu line", 20, [&] {
    return logged("[DaemonInstall] quit held until the blocking service install finishes") &&
           menu.line("Quitting after the install finishes…").has_value();
  })) << log();
  EXPECT_FALSE(exited(app.pid()));
  // The tap registered the native host with the browser; the launch had not
  // (no daemon installed then).
  EXPECT_TRUE(waited("the native host's manifest", 10, [&] { return fs::exists(manifest); }))
      << log();
  std::ofstream(release.string()) << "";
  ASSERT_TRUE(waited("the app's end once the install finished", 30,
                     [&] { return exited(app.pid()); }))
      << log();
  EXPECT_TRUE(logged("[DaemonInstall] install finished: proceeding with the held quit")) << log();
  EXPECT_EQ(app.stop(), 0);
}

} // namespace
} // namespace qm
