// quillmarch-app: the menu-bar app. For now it opens its window with the web
// app and lets the load coordinator drive it; the launch sequence and the
// menu bar hook in at startup().

#include "app/device-setup/DaemonClient.h"
#include "app/device-setup/DeviceIdentity.h"
#include "app/notifications/AppClock.h"
#include "app/removal/RemovalShellController.h"
#include "app/window/WebBridgeAttachment.h"
#include "app/window/WebViewWindow.h"
#include "base/dispatch/glib/MainContextQueue.h"
#include "base/log/LogLine.h"
#include "platform/AppUserFolders.h"
#include "platform/linux/JsonFileUserDefaults.h"
#include "platform/linux/LinuxClocks.h"
#include "platform/linux/secret/LibsecretSecretStore.h"

#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <pwd.h>
#include <string>
#include <unistd.h>

namespace {

using namespace qm;

struct App {
  platform::LinuxClocks clocks;
  std::shared_ptr<dispatch::SerialQueue> mainQueue;
  std::unique_ptr<WebViewWindow> window;
  std::unique_ptr<WebBridgeAttachment> bridge;
};

std::optional<std::string> homeFolder() {
  const passwd *user = ::getpwuid(::getuid());
  if (user == nullptr || user->pw_dir == nullptr || user->pw_dir[0] != '/') {
    return std::nullopt;
  }
  return std::string(user->pw_dir);
}

std::string deviceInstallId() {
  const auto home = homeFolder();
  if (!home) {
    return {};
  }
  platform::JsonFileUserDefaults defaults(platform::AppUserFolders::forHome(*home).defaultsFile);
  platform::LibsecretSecretStore keyring;
  return DeviceIdentity::installId(defaults, keyring);
}

// The page's bridge over the daemon client and the removal view. The device
// setup coordinator and the notification permission join it with the launch
// sequence; until then the bridge leaves their messages alone.
std::unique_ptr<WebBridgeAttachment> attachBridge(App &app) {
  WebBridgeServices services;
  services.daemonClient = DaemonClient::create();
  services.removalShell =
      RemovalShellController::create(services.daemonClient, app.mainQueue, log::stderrSink());
  if (const auto home = homeFolder()) {
    services.defaults = std::make_shared<platform::JsonFileUserDefaults>(
        platform::AppUserFolders::forHome(*home).defaultsFile);
  } else {
    log::writeStderrLine("[WebViewBridge] No home folder: the page's settings are not kept");
    return nullptr;
  }
  // The clocks live as long as the app; the router reads the app clock.
  const std::shared_ptr<const platform::Clocks> clocks(std::shared_ptr<void>(), &app.clocks);
  services.linkRouter = std::make_shared<DeviceSetupLinkRouter>(
      [appClock = std::make_shared<AppClock>(clocks)] { return appClock->seconds(); });
  return attachWebBridge(*app.window, std::move(services));
}

void startup(GtkApplication *application, gpointer data) {
  auto *app = static_cast<App *>(data);
  app->mainQueue = dispatch::MainContextQueue::create("com.corvanta.mac.main");
  WebViewWindow::Setup setup;
  setup.deviceInstallId = deviceInstallId();
  setup.deviceName = DeviceIdentity::deviceDisplayName();
  setup.mainQueue = app->mainQueue;
  setup.clocks = &app->clocks;
  setup.log = log::stderrSink();
  app->window = std::make_unique<WebViewWindow>(application, std::move(setup));
  app->bridge = attachBridge(*app);
  // The app keeps running while its window is closed.
  g_application_hold(G_APPLICATION(application));
  // Until the launch sequence exists there is nothing to wait for.
  app->window->loadCoordinator()->handle(ShellLoadEvents::Prepare{}, "prepared");
  app->window->loadCoordinator()->handle(ShellLoadEvents::Release{}, "released");
}

void activate(GtkApplication *, gpointer data) { static_cast<App *>(data)->window->present(); }

void shutdown(GtkApplication *, gpointer data) {
  auto *app = static_cast<App *>(data);
  app->bridge.reset();
  app->window.reset();
}

} // namespace

int main(int argc, char **argv) {
  App app;
  GtkApplication *application =
      gtk_application_new("com.corvanta.QuillmarchMac", G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(application, "startup", G_CALLBACK(startup), &app);
  g_signal_connect(application, "activate", G_CALLBACK(activate), &app);
  g_signal_connect(application, "shutdown", G_CALLBACK(shutdown), &app);
  const int status = g_application_run(G_APPLICATION(application), argc, argv);
  g_object_unref(application);
  return status;
}
