#pragma once

#include "app/shell/ShellLoadCoordinator.h"
#include "app/window/ShellPlaceholderView.h"
#include "app/window/WebKitShellWebView.h"
#include "base/dispatch/SerialQueue.h"
#include "base/log/LogLine.h"
#include "platform/Clocks.h"

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace qm {

// The app's one window: the web app in a web view, the placeholder over it
// and the load coordinator that drives it. Created hidden; closing only hides
// it, so the same page comes back when the app is activated again. Nothing is
// loaded until the coordinator is both prepared and released. Main thread only.
class WebViewWindow {
public:
  struct Setup {
    std::string deviceInstallId;
    std::string deviceName;
    std::shared_ptr<dispatch::SerialQueue> mainQueue; // the main loop's queue
    const platform::Clocks *clocks = nullptr;
    log::Sink log;
    // The load coordinator's trace of its own steps, a debug-level log;
    // empty: not written.
    log::Sink trace;
    // A trusted page's message on "quillmarch" (its body).
    std::function<void(const nlohmann::json &body)> onPageMessage;
    // A trusted page's question on "quillmarchNav"; the answer goes back.
    std::function<nlohmann::json(const nlohmann::json &body)> onNavigationQuestion;
  };

  static constexpr int kWidth = 1200;
  static constexpr int kHeight = 800;
  static constexpr const char *kTitle = "Corvanta";

  WebViewWindow(GtkApplication *application, Setup setup);
  ~WebViewWindow();
  WebViewWindow(const WebViewWindow &) = delete;
  WebViewWindow &operator=(const WebViewWindow &) = delete;

  GtkWidget *window() const { return window_; }
  WebKitWebView *webView() const { return webView_; }
  const std::shared_ptr<ShellLoadCoordinator> &loadCoordinator() const { return coordinator_; }
  WebKitShellWebView &shellView() { return *shellView_; }
  const Setup &setup() const { return setup_; }
  // Replaces the two page-message seams of the setup (the bridge, once
  // it exists).
  void setPageHandlers(std::function<void(const nlohmann::json &)> onPageMessage,
                       std::function<nlohmann::json(const nlohmann::json &)> onNavigationQuestion);
  // Brings the window forward (activation, the menu, device-setup links).
  void present();

  // Script-message handlers, public for the C trampolines.
  void pageMessage(const std::string &envelope);
  nlohmann::json navigationQuestion(const std::string &envelope);

private:
  void addUserScripts(WebKitUserContentManager *content);
  void registerHandlers(WebKitUserContentManager *content);
  std::optional<nlohmann::json> openTrusted(const std::string &envelope);

  Setup setup_;
  GtkWidget *window_ = nullptr;
  WebKitWebView *webView_ = nullptr;
  WebKitUserContentManager *content_ = nullptr;
  std::unique_ptr<ShellPlaceholderView> placeholder_;
  std::unique_ptr<WebKitShellWebView> shellView_;
  std::shared_ptr<ShellLoadCoordinator> coordinator_;
};

} // namespace qm
