/*
 * Runs the desktop app on one GtkApplication. run() connects the GTK signals, startup() fills
 * Parts with the long-lived services and gives AppLaunch a table of steps, and those steps call
 * back into this class to build the window and then the menu bar. Callbacks mostly capture this
 * and look objects up in parts_ when they fire, so an object has to exist by the first call, not
 * when the callback is stored. Quit requests go through requestQuit(), which can hold them for a
 * running install, and end in quitNow(). shutdown() then takes the window side apart, and run()
 * may exec a newly installed program.
 */
#include "app/desktop/DesktopApp.h"
#include "app/desktop/DesktopAppParts.h"

#include "app/desktop/AppIndicatorStatusItem.h"
#include "app/desktop/DesktopAppNames.h"
#include "app/desktop/GtkAlertViews.h"
#include "app/desktop/WebInspectorSwitch.h"
#include "app/device-setup/DaemonClient.h"
#include "app/device-setup/DaemonInstallFlight.h"
#include "app/device-setup/DaemonLoadedCheck.h"
#include "app/device-setup/DeviceIdentity.h"
#include "app/health/FilterManager.h"
#include "app/launch/ProgramReplacement.h"
#include "app/lock-in/HttpLockInAppTransport.h"
#include "app/lock-in/LockInAppReporter.h"
#include "app/lock-in/LockInKeychainStore.h"
#include "app/lock-in/linux/MainLoopLockInScheduler.h"
#include "app/notifications/AppClock.h"
#include "app/notifications/NotificationHelper.h"
#include "app/notifications/NotificationSounds.h"
#include "app/notifications/StatusNotices.h"
#include "app/removal/RemovalShellController.h"
#include "app/setup/ConsoleLoginTime.h"
#include "app/setup/DeviceSetupStartup.h"
#include "app/shell/AppAlertPresenter.h"
#include "app/shell/AppLanguagePreference.h"
#include "app/shell/AppLocationPolicy.h"
#include "app/shell/CrashReportSetup.h"
#include "app/shell/LockInUserDefaults.h"
#include "app/shell/UpdaterPolicy.h"
#include "app/status/DaemonUpdateOffer.h"
#include "app/status/MenuBarActions.h"
#include "app/status/MenuBarController.h"
#include "app/status/SharedStatePublisher.h"
#include "app/status/StatusMenu.h"
#include "app/window/WebViewWindow.h"
#include "base/dispatch/glib/MainContextQueue.h"
#include "lock-in/LockInClock.h"
#include "platform/AppUserFolders.h"
#include "platform/linux/CurlHttpClient.h"
#include "platform/linux/JsonFileUserDefaults.h"
#include "platform/linux/LinuxClocks.h"
#include "platform/linux/LinuxUpdater.h"
#include "platform/linux/LinuxUsers.h"
#include "platform/linux/LocalCrashReporter.h"
#include "platform/linux/PkexecAdminRunner.h"
#include "platform/linux/PosixCommandRunner.h"
#include "platform/linux/SystemdServiceControl.h"
#include "platform/linux/desktop/FdoNotificationCenterClient.h"
#include "platform/linux/desktop/LogindSleepWatch.h"
#include "platform/linux/secret/LibsecretSecretStore.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#ifndef QM_CRASH_REPORT_ENDPOINT
// The guard lets a build define its own endpoint ahead of this default.
#define QM_CRASH_REPORT_ENDPOINT ""
#endif

namespace qm {

namespace {

// Takes the home from the user database, so a changed HOME variable has no effect. A missing
// entry, or a path that is empty or relative, gives an empty string, which
// enforceInstallLocation() and desktopAppDisplayName() treat as no known home.
std::string homeFolder() {
  const passwd *user = ::getpwuid(::getuid());
  if (user == nullptr || user->pw_dir == nullptr || user->pw_dir[0] != '/') {
    return {};
  }
  return user->pw_dir;
}

// readlink() writes no terminating zero, so the returned length decides where the path ends; a
// failure gives an empty string.
std::string executablePath() {
  std::string path(4096, '\0');
  const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
  return length > 0 ? path.substr(0, static_cast<std::size_t>(length)) : std::string();
}

// The app's resources: inside its bundle when it runs from one, else where
// the package puts them.
std::string resourceFolder(const std::string &bundlePath) {
  constexpr std::string_view kSuffix = ".app";
  // The strict size test keeps the subtraction from wrapping and rejects a bare ".app".
  // "/opt/X.app" has 10 characters, is compared from position 6 and gives
  // "/opt/X.app/Contents/Resources"; anything else falls through to the package's folder.
  if (bundlePath.size() > kSuffix.size() &&
      bundlePath.compare(bundlePath.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
    return bundlePath + "/Contents/Resources";
  }
  return "/usr/share/quillmarch";
}

// Every window's icon, for task bars and window switchers: the theme's icon
// of the desktop entry's Icon= name, else the one in the app's resources.
void setWindowIcon(const std::string &bundledIcon) {
  GtkIconTheme *theme = gtk_icon_theme_get_default();
  // Setting the icon by name leaves GTK to pick a fitting size from the theme. The file is the
  // fallback, and a failure to load it is ignored because the app works without an icon.
  if (theme != nullptr && gtk_icon_theme_has_icon(theme, DesktopApp::kApplicationId)) {
    gtk_window_set_default_icon_name(DesktopApp::kApplicationId);
    return;
  }
  (void)gtk_window_set_default_icon_from_file(bundledIcon.c_str(), nullptr);
}

bool fileExists(const std::string &path) {
  // lstat() does not follow a final symbolic link, so a dangling link counts as existing. Any
  // error, such as a folder that may not be searched, counts as absent.
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// GTK calls plain C functions, so these pass the signals on to the object that run() gave as user
// data.
void onStartup(GApplication *, gpointer data) { static_cast<DesktopApp *>(data)->startup(); }
void onActivate(GApplication *, gpointer data) { static_cast<DesktopApp *>(data)->activate(); }
void onShutdown(GApplication *, gpointer data) { static_cast<DesktopApp *>(data)->shutdown(); }
void onOpen(GApplication *, GFile **files, gint count, gchar *, gpointer data) {
  std::vector<std::string> uris;
  for (gint index = 0; index < count; ++index) {
    // The URI string is newly allocated and is freed once copied; the GFile objects stay the
    // application's.
    gchar *uri = g_file_get_uri(files[index]);
    uris.emplace_back(uri);
    g_free(uri);
  }
  static_cast<DesktopApp *>(data)->open(uris);
}
// The session's logout takes the same path as every other quit request, so it also meets the
// install hold.
void onQueryEnd(GtkApplication *, gpointer data) { static_cast<DesktopApp *>(data)->requestQuit(); }
// Gives up the application's bus name at once, so the program started in
// this one's place becomes the single instance rather than handing its
// start to this one on its way out.
void releaseApplicationName(GApplication *application) {
  // Without a bus connection this instance owns no name, so there is nothing to give up.
  GDBusConnection *bus = g_application_get_dbus_connection(application);
  if (bus == nullptr) {
    return;
  }
  // The call is synchronous because run() execs soon after, and the name has to be free before the
  // new program asks for it. The wait is limited to 5000 ms, and an error is ignored so that the
  // restart still goes ahead.
  GVariant *reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
      g_variant_new("(s)", DesktopApp::kApplicationId), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (reply != nullptr) {
    g_variant_unref(reply);
  }
}

// GLib runs this from the main loop and not in signal context, so it may allocate and use GTK.
// Keeping the source means a second signal during a held quit arrives here too.
gboolean onTerminateSignal(gpointer data) {
  static_cast<DesktopApp *>(data)->requestQuit();
  return G_SOURCE_CONTINUE;
}

} // namespace

// GLib lists the names in order of preference and ends with "C", which names no real language and
// is dropped. For de_DE.UTF-8 the result is de_DE.UTF-8, de_DE, de.UTF-8, de; in a plain C locale
// it is empty.
std::vector<std::string> desktopSystemLanguages() {
  std::vector<std::string> languages;
  for (const gchar *const *name = g_get_language_names(); *name != nullptr; ++name) {
    if (g_strcmp0(*name, "C") != 0) {
      languages.emplace_back(*name);
    }
  }
  return languages;
}

// Parts is created here and stays for the object's whole life, so callbacks can use parts_ without
// a null test; only the members inside it need one.
DesktopApp::DesktopApp() : parts_(std::make_unique<Parts>()), log_(log::stderrSink()) {}

// Defined here because deleting Parts needs its full type, which the header only declares.
DesktopApp::~DesktopApp() = default;

// Blocks until the application quits and returns its status. With a restart noted it returns only
// when the exec failed, and then with 1.
int DesktopApp::run(int argc, char **argv) {
  // The window's class (WM_CLASS) and the web view's storage folders take
  // this name, whatever name the program was started by; the desktop entry's
  // StartupWMClass names it too.
  g_set_prgname(std::string(platform::AppUserFolders::kProgramName).c_str());
  // With this flag, a start that has files or links as arguments emits "open" instead of
  // "activate".
  application_ = gtk_application_new(kApplicationId, G_APPLICATION_HANDLES_OPEN);
  g_signal_connect(application_, "startup", G_CALLBACK(onStartup), this);
  g_signal_connect(application_, "activate", G_CALLBACK(onActivate), this);
  g_signal_connect(application_, "open", G_CALLBACK(onOpen), this);
  g_signal_connect(application_, "shutdown", G_CALLBACK(onShutdown), this);
  // GTK emits "query-end" only when this property is on, and it registers with the session during
  // startup, so it has to be set before g_application_run().
  g_object_set(application_, "register-session", TRUE, nullptr);
  g_signal_connect(application_, "query-end", G_CALLBACK(onQueryEnd), this);
  const int status = g_application_run(G_APPLICATION(application_), argc, argv);
  // A start that was merely forwarded to the running instance never ran startup(), so nothing is
  // set here and it simply returns.
  const auto restartInto = parts_->restartInto;
  if (restartInto) {
    // Must come before the unref below, since the bus connection is reached through the
    // application.
    releaseApplicationName(G_APPLICATION(application_));
  }
  g_object_unref(application_);
  application_ = nullptr;
  if (restartInto) {
    // The launch is over and its windows are gone: the installed program
    // starts in this process with the arguments this one was given.
    ::execv(restartInto->c_str(), argv);
    log("[Launch] could not start the installed program at " + log::escapeOutside(*restartInto) +
        ": " + std::strerror(errno));
    return 1;
  }
  return status;
}

// GApplication emits this once, in the primary instance, ahead of the first "activate" or "open".
// The order matters: the folders come from the home, the defaults file from the folders, and the
// alerts need the main queue.
void DesktopApp::startup() {
  auto &p = *parts_;
  // The app keeps running with its window closed; only a quit ends it.
  g_application_hold(G_APPLICATION(application_));
  g_unix_signal_add(SIGTERM, onTerminateSignal, this);
  g_unix_signal_add(SIGINT, onTerminateSignal, this);

  p.home = homeFolder();
  // Kept from the start because, once the file on disk is replaced, Linux reports the link's
  // target with " (deleted)" appended. startInstalledIfReplaced() needs the plain path to look at
  // and to exec.
  p.startedFrom = executablePath();
  p.folders = platform::AppUserFolders::forHome(p.home);
  p.defaults = std::make_shared<platform::JsonFileUserDefaults>(p.folders.defaultsFile);
  p.main = dispatch::MainContextQueue::create("com.corvanta.mac.main");
  p.worker = dispatch::SerialQueue::create("com.corvanta.daemon-installer");
  p.services = std::make_shared<platform::SystemdServiceControl>(p.commands);
  p.admin = std::make_unique<platform::PkexecAdminRunner>(p.commands);
  // The parent window is looked up at each call, because an alert can come before createWindow()
  // has run, as the one about the install location does. The answer is null then.
  p.alerts = AppAlertPresenter::create(p.main, std::make_shared<GtkAlertViews>([this] {
                                         return parts_->window
                                                    ? GTK_WINDOW(parts_->window->window())
                                                    : nullptr;
                                       }));
  p.daemonClient = DaemonClient::create();

  // Stored before finishLaunching() runs, so that a quit requested during the steps finds the
  // launch object and can ask whether it has launched.
  p.launch = AppLaunch::create(p.main, launchSteps());
  p.launch->finishLaunching();
}

// Only fills the table: the closures run later, when AppLaunch calls them. The login item is the
// exception, as it is built here with the current executable path.
AppLaunch::Steps DesktopApp::launchSteps() {
  auto &p = *parts_;
  AppLaunch::Steps steps;
  steps.log = log_;
  steps.startCrashReporting = [this] {
    // The bundle's information dictionary has no counterpart here: no
    // environment key (so "prod") and no update keys.
    const json::Json info = json::Json::object();
    parts_->crashReporter.start(
        CrashReportSetup::options(QM_CRASH_REPORT_ENDPOINT, CrashReportSetup::environment(info)));
  };
  steps.enforceInstallLocation = [this] { return enforceInstallLocation(); };
  steps.readLockInProcessStart = [this] { (void)LockInClock::processStart(*parts_->clocks); };
  steps.installNotificationSounds = [this] {
    // A package that ships no sounds leaves the notices to the sound theme.
    const std::string bundled = resourceFolder(parts_->bundlePath) + "/sounds";
    if (fileExists(bundled)) {
      NotificationSounds::installIntoUserLibrary({bundled, parts_->folders.sounds, log_});
    }
  };
  // Without a configuration the updater stays null, and createMenuBar() passes that fact to the
  // menu, so this step has to run first.
  steps.startUpdater = [this] {
    if (const auto configuration = UpdaterPolicy::configuration(json::Json::object())) {
      parts_->updater = platform::makeUpdater(configuration->feedURL, configuration->publicEDKey);
    }
  };
  steps.createWindow = [this] { createWindow(); };
  steps.observeRemoval = [this] {
    parts_->removalShell->addObserver([this] {
      // A removal that is finishing takes the streak's credential with it.
      const auto &shell = parts_->removalShell->shell();
      // The reply and the snapshot are checked before the state is read. Earlier stages of a
      // removal leave the credential alone.
      if (shell.daemonReplied && shell.snapshot &&
          shell.snapshot->state == RemovalSnapshot::State::finishing && parts_->lockIn) {
        parts_->lockIn->coordinator()->clearCredential("removal finishing");
      }
    });
  };
  steps.installSetupTapHandler = [this](std::function<void(DeviceSetupAction)> handler) {
    parts_->deviceSetup->onSetupTap = std::move(handler);
  };
  steps.awaitLaunchActivation = [this](std::function<void(LaunchActivationOutcome)> deliver) {
    parts_->filterManager->whenLaunchSettled(
        [deliver](const LaunchActivationOutcome &outcome) { deliver(outcome); });
  };
  steps.createMenuBar = [this] { createMenuBar(); };
  // logind's session files are small files in memory: read at once.
  steps.secondsSinceLogin = [this](std::function<void(std::optional<double>)> answer) {
    const platform::LinuxUsers users;
    // A user id without an account entry is answered with no value. The answer is given before
    // this step returns, so the receiver must be ready for it at once.
    const auto user = users.byUid(::getuid());
    const double now = static_cast<double>(parts_->clocks->wallNs()) / 1e9;
    answer(user ? consoleLoginTime(users.loginSessions(), user->name, now) : std::nullopt);
  };
  steps.prepareShell = [this] {
    parts_->window->loadCoordinator()->handle(ShellLoadEvents::Prepare{}, "prepared");
  };
  steps.releaseShell = [this](const std::string &reason) {
    parts_->window->loadCoordinator()->handle(ShellLoadEvents::Release{}, reason);
  };
  steps.registerNativeMessagingAtLaunch = [this] { registerNativeMessaging(false); };
  steps.registerNativeMessagingAfterTap = [this] { registerNativeMessaging(true); };
  steps.daemonProgramExists = [] { return fileExists(kInstalledDaemonProgram); };
  steps.checkDaemonLoaded = [this](std::function<void(bool)> answer) {
    // The queue is captured by value, so it stays alive for as long as the check, which has a
    // serial queue of its own, still has work to hand back.
    auto main = parts_->main;
    DaemonLoadedCheck::start(
        *parts_->services, dispatch::SerialQueue::create("com.corvanta.daemon-launch-check"),
        [main](std::function<void()> work) { main->async(std::move(work)); }, std::move(answer));
  };
  steps.recordLaunchCheck = [this](AppLaunch::DaemonLaunchCheck check) {
    recordLaunchCheck(check);
  };
  steps.presentWindow = [this] { parts_->window->present(); };
  steps.parkDeviceSetupNavigation = [this] { parkDeviceSetupNavigation(); };
  steps.installInFlight = [this] { return parts_->installFlight->isInFlight(); };
  steps.holdUntilInstallEnds = [this](std::function<void()> work) {
    return parts_->installFlight->holdUntilIdle(std::move(work));
  };
  steps.markQuitHeld = [this] {
    parts_->menuActions->markQuitHeld();
    // Asks the session not to log out while the install runs. GTK returns zero when it could not
    // do so, which quitNow() reads as nothing to lift.
    parts_->logoutInhibitCookie = gtk_application_inhibit(
        application_, nullptr, GTK_APPLICATION_INHIBIT_LOGOUT, "Installing the blocking service");
  };
  steps.proceedWithHeldQuit = [this] {
    // A failed install's alert was queued by the install's own handler just
    // before this: let the user see it, then quit.
    parts_->main->async([this] { parts_->alerts->whenIdle([this] { quitNow(); }); });
  };
  steps.loginItem = std::make_shared<LoginItem>(p.folders.autostart, executablePath());
  steps.systemUptime = [clocks = p.clocks] {
    return static_cast<double>(clocks->uptimeNs()) / 1e9;
  };
  return steps;
}

// Returns true when the app may run from here. It also sets bundlePath, which resourceFolder()
// needs for the sounds and icons, so it has to come before those steps. On false the alert is
// still open when this returns, and its response does the quitting.
bool DesktopApp::enforceInstallLocation() {
  auto &p = *parts_;
  AppLocationPolicy::ContextInputs inputs;
  // An unknown home is left unset instead of being passed on as an empty path.
  if (!p.home.empty()) {
    inputs.home = p.home;
  }
  const auto context = AppLocationPolicy::context(inputs);
  p.bundlePath = AppLocationPolicy::bundlePathOfExecutable(executablePath());
  const auto reason = AppLocationPolicy::evaluate(context);
  if (!reason) {
    return true;
  }
  log(AppLocationPolicy::ineligibleLogLine(*reason, p.bundlePath));
  p.alerts->present({std::string(AppLocationPolicy::kAlertMessage),
                     AppLocationPolicy::informativeText(*reason),
                     AlertContent::Style::warning,
                     {std::string(AppLocationPolicy::kShowApplicationsButton),
                      std::string(AppLocationPolicy::kQuitButton)}},
                    std::nullopt, {}, {},
                    [this, applications = inputs.systemApplicationsPath](int response) {
                      // The first response is the first button in the list above; any other
                      // response skips straight to the quit. That quit is posted to the main
                      // queue, so this handler has returned before quitNow() shuts the alerts
                      // down.
                      if (response == kAlertFirstButtonResponse) {
                        gchar *uri = g_filename_to_uri(applications.c_str(), nullptr, nullptr);
                        if (uri != nullptr) {
                          g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
                          g_free(uri);
                        }
                      }
                      // The app never runs from where it is; it quits either way.
                      parts_->main->async([this] { quitNow(); });
                    });
  return false;
}

// Makes the objects that createMenuBar() and the later launch steps use without null tests, such
// as the removal shell, install flight, filter manager and window. The web bridge is attached
// last, once the window exists.
void DesktopApp::createWindow() {
  auto &p = *parts_;
  setWindowIcon(resourceFolder(p.bundlePath) + "/icons/" + kApplicationId + ".svg");
  startNotifications();
  startLockIn();
  p.removalShell = RemovalShellController::create(p.daemonClient, p.main, log_);
  // This one flight is shared by the launch steps, the menu, the update offer and the poll, so
  // they all get the same answer on whether an install is running.
  p.installFlight = DaemonInstallFlight::create(
      DaemonInstallFlight::productionRunner(*p.admin, p.worker),
      [main = p.main](std::function<void()> work) { main->async(std::move(work)); },
      [this](const std::string &text) {
        if (parts_->notifications) {
          parts_->notifications->post("Corvanta", text, "install");
        }
      });
  FilterManager::Env filterEnv{
      *p.admin,
      dispatch::SerialQueue::create("com.corvanta.sysext-submit"),
      [main = p.main](std::function<void()> work) { main->async(std::move(work)); },
      [this] { return parts_->appClock.seconds(); },
      [] {
        gchar *id = g_uuid_string_random();
        std::string text(id);
        g_free(id);
        return text;
      },
      std::nullopt,
      log_};
  p.filterManager = FilterManager::create(std::move(filterEnv));
  startDeviceSetup();

  WebViewWindow::Setup setup;
  // The lambda is called on the spot, so the keyring object lives only for this lookup.
  setup.deviceInstallId = [&] {
    platform::LibsecretSecretStore keyring;
    return DeviceIdentity::installId(*p.defaults, keyring);
  }();
  setup.deviceName = DeviceIdentity::deviceDisplayName();
  setup.mainQueue = p.main;
  // A raw pointer: the clocks must outlive the window, which holds because shutdown() drops the
  // window while Parts still owns them.
  setup.clocks = p.clocks.get();
  setup.log = log_;
  // Debug-level lines, for whoever follows the app's steps: with
  // QUILLMARCH_APP_DEBUG=1 in its environment.
  if (const char *debug = std::getenv("QUILLMARCH_APP_DEBUG");
      debug != nullptr && std::string_view(debug) == "1") {
    setup.trace = log_;
  }
  // The tests run in this order because a const JSON value may not be indexed by a key it lacks. A
  // message without a text type is logged as "(none)".
  setup.onPageMessage = [this](const nlohmann::json &body) {
    // Only the type: bodies can carry credentials.
    const auto type = body.is_object() && body.contains("type") && body["type"].is_string()
                          ? body["type"].get<std::string>()
                          : std::string("(none)");
    log("[WebViewBridge] Page message type=" + log::escapeOutside(type));
  };
  setup.onNavigationQuestion = [](const nlohmann::json &) { return nlohmann::json(); };
  p.window = std::make_unique<WebViewWindow>(application_, std::move(setup));

  // Works on the window's web view, so it is made after the window and dropped before it in
  // shutdown(). It is refreshed on waking from sleep, when the window gains or loses focus, and in
  // activate().
  p.inspector = std::make_unique<WebInspectorSwitch>(
      p.window->webView(), *p.defaults,
      [clocks = p.clocks] { return static_cast<double>(clocks->wallNs()) / 1e9; }, log_);
  p.inspectorWakeWatch = platform::LogindSleepWatch::forThisProcess(log_);
  platform::SleepWatch::Handlers wake;
  wake.systemSleep = [this](bool asleep) {
    // The handler is called with true on the way into sleep and false on waking; only waking
    // matters here.
    if (!asleep && parts_->inspector) {
      parts_->inspector->refresh();
    }
  };
  p.inspectorWakeWatch->start(std::move(wake));
  // The plus turns the lambda into a plain function pointer, and the swapped connection passes
  // this object as its first argument. The signal fires on losing focus as well, hence the test
  // before device setup is told.
  g_signal_connect_swapped(p.window->window(), "notify::is-active", G_CALLBACK(+[](gpointer data) {
                             auto *self = static_cast<DesktopApp *>(data);
                             if (self->parts_->inspector) {
                               self->parts_->inspector->refresh();
                             }
                             // Coming to the front reads the filter's state anew.
                             if (gtk_window_is_active(GTK_WINDOW(self->parts_->window->window()))) {
                               self->parts_->deviceSetup->appDidBecomeActive();
                             }
                           }),
                           this);
  attachWebBridge();
}

// The menu comes first because the actions, the status item and the poll share it. Polling starts
// at the very end, so the first status finds every receiver in place.
void DesktopApp::createMenuBar() {
  auto &p = *parts_;
  p.menu = std::make_shared<StatusMenu>(p.updater != nullptr);
  MenuBarActions::Env actions;
  actions.menu = p.menu;
  actions.alerts = p.alerts;
  actions.installFlight = p.installFlight;
  actions.makeInstallRequest = [] {
    return DaemonInstallRequest::make(DaemonInstallRequest::Paths{}, fileExists);
  };
  actions.activateFilter = [this](FilterActivationOrigin origin,
                                  std::function<void(FilterActivationOutcome)> done) {
    parts_->filterManager->activate(
        origin, [done](const FilterActivationOutcome &outcome) { done(outcome); });
  };
  actions.perform = [this](DeviceSetupAction action) {
    (void)parts_->deviceSetup->perform(action);
  };
  actions.offered = [this](DeviceSetupAction action) {
    return parts_->deviceSetup->availableActions().allows(action);
  };
  actions.beginStartupGrace = [this] { parts_->deviceSetup->beginStartupGrace(); };
  actions.noteFilterEnabled = [this] { parts_->deviceSetup->noteFilterEnabled(); };
  actions.userRetry = [this] { parts_->window->loadCoordinator()->userRetry(); };
  actions.presentWindow = [this] { parts_->window->present(); };
  actions.terminate = [this] { requestQuit(); };
  actions.log = log_;
  p.menuActions = MenuBarActions::create(std::move(actions));

  AppIndicatorStatusItem::Setup item;
  item.menu = p.menu;
  item.chosen = [this](MenuAction action) { parts_->menuActions->choose(action); };
  item.iconFolder = resourceFolder(p.bundlePath) + "/icons";
  // With no place for the status item, the window is the way left to reach the app.
  item.noTrayHost = [this] {
    log("[MenuBar] no status-item host on this desktop: showing the window");
    parts_->window->present();
  };
  p.statusItem = std::make_unique<AppIndicatorStatusItem>(std::move(item));

  DaemonUpdateOffer::Env offer;
  offer.alerts = p.alerts;
  offer.removalInProgress = [this] {
    const auto &shell = parts_->removalShell->shell();
    // Any stage of a removal counts here, not just the finishing one. Without a reply or a
    // snapshot the answer is no.
    return shell.daemonReplied && shell.snapshot &&
           shell.snapshot->state != RemovalSnapshot::State::none;
  };
  offer.onboardingActive = [this] { return parts_->deviceSetup->onboardingActive(); };
  offer.installInFlight = [this] { return parts_->installFlight->isInFlight(); };
  offer.offers = [this] { return setupOffers(parts_->deviceSetup->availableActions()); };
  offer.daemonState = [this] {
    return parts_->deviceSetup->daemon().state(parts_->appClock.seconds()).kind;
  };
  offer.perform = [this](DeviceSetupAction action) { (void)parts_->deviceSetup->perform(action); };
  offer.log = log_;
  p.updateOffer = DaemonUpdateOffer::create(std::move(offer));

  MenuBarController::Env poll;
  poll.daemonClient = p.daemonClient;
  poll.main = p.main;
  poll.menu = p.menu;
  poll.removalShell = p.removalShell;
  poll.sharedState =
      SharedStatePublisher::create(dispatch::SerialQueue::create(SharedStatePublisher::kQueueName),
                                   SharedStatePublisher::containerFileWriter(p.home, ::getuid()));
  poll.appClock = [this] { return parts_->appClock.seconds(); };
  poll.systemUptime = [clocks = p.clocks] { return static_cast<double>(clocks->uptimeNs()) / 1e9; };
  poll.deliveryGeneration = [this] {
    // A generation that was never stored counts as 0.
    return parts_->defaults->integerValue("habitReminders.deliveryGeneration").value_or(0);
  };
  poll.installInFlight = [this] { return parts_->installFlight->isInFlight(); };
  poll.offerDaemonUpdate = [this](const DaemonUpgradePolicy::Decision &decision) {
    parts_->updateOffer->offer(decision);
  };
  // The callbacks stay unset when there is no reporter, so their bodies need no test. The first
  // one brings the backend address that startLockIn() leaves open.
  if (p.lockIn) {
    poll.apiBaseChanged = [this](const std::optional<std::string> &base) {
      parts_->lockIn->coordinator()->apiBaseChanged(base);
    };
    poll.accountDeletedAt = [this](std::optional<double> at) {
      parts_->lockIn->accountDeletedAt(at);
    };
  }
  if (p.notifications) {
    poll.postCoinNotice = [this](const CoinNotices::Notice &notice) {
      parts_->notifications->post(notice.title, notice.body, notice.kind);
    };
    poll.handleNotices = [this](const BlockingStatus &status, std::int64_t generation,
                                double polledAt) {
      parts_->statusNotices->handle(status, generation, polledAt);
    };
  }
  // May fire repeatedly: the call returns at once when a quit or restart is already under way, or
  // when the program file is unchanged.
  poll.pollRefused = [this] { startInstalledIfReplaced(); };
  poll.programGone = [this] {
    const auto &startedFrom = parts_->startedFrom;
    // Compares the running image with what now lies at the path it was started from. When that
    // path is unknown, the program is not reported as gone.
    return !startedFrom.empty() &&
           ProgramReplacement::look(parts_->programFiles, "/proc/self/exe", startedFrom) ==
               ProgramReplacement::Verdict::gone;
  };
  poll.errorLine = log_;
  // Every filter-configuration reading may settle the launch's activation.
  connectStatusPoll(poll, p.deviceSetup, [this] { parts_->launchFilter->evaluate(); });
  connectMenuToDeviceSetup();
  // Takes over the callbacks, so each of them has to be set above this line.
  p.poll = MenuBarController::create(std::move(poll));
  p.poll->startPolling();
}

void DesktopApp::deviceSetupChanged(const DaemonHealth::State &daemon,
                                    FilterHealth::FilterState filter,
                                    const DeviceSetupMenuLines::Offers &offers) {
  auto &p = *parts_;
  // Device setup starts in createWindow(), before the menu is made, so a change in between has no
  // lines to update.
  if (!p.menu) {
    return;
  }
  DeviceSetupMenuLines::apply(*p.menu, p.installFlight->isInFlight(), daemon, filter, offers);
  p.updateOffer->deviceSetupChanged();
}

void DesktopApp::startNotifications() {
  auto &p = *parts_;
  // Without a session bus this is null, and the client is still created with that null connection.
  GDBusConnection *session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  platform::FdoNotificationCenterClient::Config config;
  config.soundsFolder = p.folders.sounds;
  p.notificationClient = std::make_shared<platform::FdoNotificationCenterClient>(
      platform::gio::Ref<GDBusConnection>(session), config);
  NotificationHelper::Env env;
  env.client = p.notificationClient;
  env.monotonicNow = [this] { return parts_->appClock.seconds(); };
  env.runOnMain = [main = p.main](dispatch::Task task) { main->async(std::move(task)); };
  env.log = log_;
  p.notifications = NotificationHelper::make(std::move(env));
  StatusNotices::Env notices;
  notices.helper = p.notifications;
  notices.defaults = p.defaults.get();
  // Evaluated at each call, so a language chosen in the app is taken into account. The display
  // names below get the system's languages once, when they are built.
  notices.preferredLanguages = [this] {
    return appPreferredLanguages(*parts_->defaults, desktopSystemLanguages());
  };
  notices.displayName = desktopAppDisplayName(p.home, desktopSystemLanguages());
  p.statusNotices = std::make_unique<StatusNotices>(std::move(notices));
}

void DesktopApp::startLockIn() {
  auto &p = *parts_;
  LockInAppReporter::Parts parts;
  // No built-in backend address: the daemon's status names the one to use.
  parts.env = LockInAppEnvironment::production(p.clocks, p.main, std::nullopt);
  parts.defaults = std::make_shared<LockInUserDefaults>(*p.defaults);
  parts.queuePath = LockInAppCoordinator::defaultQueuePath(p.folders);
  parts.secrets = std::make_shared<LockInKeychainStore>(
      std::make_shared<platform::LibsecretSecretStore>(), std::string(kApplicationId), log_);
  // The transport gets a serial queue of its own, because waiting for the network on the main
  // queue would freeze the window.
  parts.transport = std::make_shared<HttpLockInAppTransport>(
      std::make_shared<platform::CurlHttpClient>(),
      dispatch::SerialQueue::create("com.corvanta.mac.lock-in-transport"));
  parts.scheduler = std::make_shared<MainLoopLockInScheduler>(g_main_context_default());
  parts.sleepWatch = platform::LogindSleepWatch::forThisProcess(log_);
  p.lockIn = LockInAppReporter::create(std::move(parts));
}

// Runs for the first start and again for each later start without links that is forwarded here.
// The inspector is null until createWindow() has run, for example when the install location was
// refused.
void DesktopApp::activate() {
  if (parts_->inspector) {
    parts_->inspector->refresh();
  }
  if (parts_->launch) {
    parts_->launch->activated();
  }
}

void DesktopApp::open(const std::vector<std::string> &uris) {
  // Links that arrive before the launch is done are dropped, not kept for later.
  if (!parts_->launch || !parts_->launch->launched()) {
    return;
  }
  for (const auto &uri : uris) {
    parts_->launch->routeIncomingURL(uri);
  }
}

// Every outside request to quit comes here, and repeated ones are harmless. Before the launch is
// done there is no install to wait for, so it quits directly. Otherwise the launch object decides
// between quitting now and holding until the install ends.
void DesktopApp::requestQuit() {
  auto &p = *parts_;
  if (p.quitting) {
    return;
  }
  if (!p.launch || !p.launch->launched() || !p.installFlight) {
    quitNow();
    return;
  }
  // A quit that is already held must not register a second hold, so it is only logged.
  if (p.menuActions && p.menuActions->quitHeldForInstall()) {
    log(MenuBarActions::kRepeatedQuitLogLine);
    return;
  }
  // With any other answer the quit stays pending, and the proceedWithHeldQuit step calls quitNow()
  // later.
  if (p.launch->holdQuitForInstall() == InstallQuitHold::Answer::terminateNow) {
    quitNow();
  }
}

void DesktopApp::startInstalledIfReplaced() {
  auto &p = *parts_;
  // The cheap tests come first, so the files are looked at only when a restart is still possible.
  if (p.quitting || p.restartInto || p.startedFrom.empty() ||
      ProgramReplacement::look(p.programFiles, "/proc/self/exe", p.startedFrom) !=
          ProgramReplacement::Verdict::replaced) {
    return;
  }
  log("[Launch] another program was installed at " + log::escapeOutside(p.startedFrom) +
      " since this app started: starting it in this one's place");
  // Set before the request, which can reach quitNow() directly; run() reads it once the main loop
  // has ended. If the quit is held for an install, the value stays and the test above stops a
  // second restart.
  p.restartInto = p.startedFrom;
  requestQuit();
}

void DesktopApp::quitNow() {
  auto &p = *parts_;
  if (p.quitting) {
    return;
  }
  // Set before anything is closed, so a callback that asks to quit again while the alerts shut
  // down returns at once.
  p.quitting = true;
  // Only a quit that really happens ends the alerts.
  if (p.alerts) {
    p.alerts->shutDown();
  }
  if (p.logoutInhibitCookie != 0) {
    gtk_application_uninhibit(application_, p.logoutInhibitCookie);
    p.logoutInhibitCookie = 0;
  }
  if (p.lockIn) {
    // Saved while the main loop still runs and the reporter is intact.
    p.lockIn->coordinator()->persistTracker();
  }
  log("[Launch] quitting");
  // Ends the main loop in spite of the hold taken in startup(); "shutdown" is emitted next, and
  // then run() continues.
  g_application_quit(G_APPLICATION(application_));
}

void DesktopApp::shutdown() {
  auto &p = *parts_;
  // The poll goes first, so no status result reaches the objects dropped after it. What is not
  // reset here lives on until the DesktopApp itself is destroyed.
  p.poll.reset();
  p.statusItem.reset();
  p.inspector.reset();
  p.inspectorWakeWatch.reset();
  // The bridge lets go of the window's signals before the window goes.
  p.bridge.reset();
  p.window.reset();
}

void DesktopApp::log(const std::string &line) const { log_(line); }

} // namespace qm
