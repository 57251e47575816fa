/*
 * Connects a web view window to the page bridge and the link router, and carries out decisions on
 * navigation, permissions and file choosers. The constructor builds the bridge from the given
 * services, points the window's load events and page messages at it and connects the signals; the
 * destructor undoes these connections. Each WebKit signal passes through a plain function to a
 * method that asks a policy function and applies its verdict. The window is held by reference and
 * must outlive this object.
 */
#include "app/window/WebBridgeAttachment.h"

#include "app/shell/AppVersion.h"
#include "app/shell/NavigationPolicy.h"
#include "app/window/DesktopAppPicker.h"
#include "base/process/ChildStart.h"
#include "base/url/Url.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace qm {

// The bridge's view of the page: the address of the last committed load and
// scripts run in the page's own world, where its listeners are.
class WebBridgeAttachment::Page final : public BridgePage {
public:
  explicit Page(WebViewWindow &window) : window_(window) {}
  std::optional<std::string> committedURI() const override {
    return window_.shellView().committedURI();
  }
  void evaluate(const std::string &script) override {
    // The length is passed, so the script need not be measured. No callback is given, so the
    // script's result and errors are dropped.
    webkit_web_view_evaluate_javascript(window_.webView(), script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

private:
  WebViewWindow &window_;
};

namespace {

// A resubmitted form counts as a submitted one. A type without a case ends as `other`, like
// WEBKIT_NAVIGATION_TYPE_OTHER.
NavigationKind navigationKind(WebKitNavigationType type) {
  switch (type) {
  case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED:
    return NavigationKind::linkClicked;
  case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED:
  case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED:
    return NavigationKind::formSubmitted;
  case WEBKIT_NAVIGATION_TYPE_BACK_FORWARD:
    return NavigationKind::backForward;
  case WEBKIT_NAVIGATION_TYPE_RELOAD:
    return NavigationKind::reload;
  case WEBKIT_NAVIGATION_TYPE_OTHER:
    break;
  }
  return NavigationKind::other;
}

// The engine tells neither the frame nor the origin of a permission request:
// the committed page stands for both. Frames of other origins cannot get this
// far: the engine's permissions policy keeps the microphone and file
// choosers of cross-origin frames to what the top page delegates, and the
// web app delegates nothing.
RequestingFrame committedFrame(WebViewWindow &window) {
  RequestingFrame frame;
  frame.isMainFrame = true;
  // Before the first commit, or when the address does not parse, scheme and host keep their
  // defaults and the policy functions decide on those.
  if (const auto &uri = window.shellView().committedURI()) {
    if (const auto url = Url::parse(*uri)) {
      frame.scheme = url->scheme;
      frame.host = url->host;
    }
  }
  return frame;
}

gboolean onDecidePolicy(WebKitWebView *, WebKitPolicyDecision *decision,
                        WebKitPolicyDecisionType type, gpointer self) {
  return static_cast<WebBridgeAttachment *>(self)->decidePolicy(decision, type) ? TRUE : FALSE;
}

gboolean onPermissionRequest(WebKitWebView *, WebKitPermissionRequest *request, gpointer self) {
  return static_cast<WebBridgeAttachment *>(self)->permissionRequest(request) ? TRUE : FALSE;
}

gboolean onRunFileChooser(WebKitWebView *, WebKitFileChooserRequest *request, gpointer self) {
  return static_cast<WebBridgeAttachment *>(self)->fileChooser(request) ? TRUE : FALSE;
}

GtkWidget *onCreate(WebKitWebView *, WebKitNavigationAction *, gpointer) {
  return nullptr; // never a second window
}

void onActiveChanged(GObject *, GParamSpec *, gpointer self) {
  static_cast<WebBridgeAttachment *>(self)->windowActiveChanged();
}

// A settings program of the desktop, found in PATH.
bool startInDesktop(const std::vector<std::string> &argv) {
  // Must come first: front() on an empty vector is undefined.
  if (argv.empty()) {
    return false;
  }
  gchar *found = g_find_program_in_path(argv.front().c_str());
  if (found == nullptr) {
    return false;
  }
  process::ChildStart start;
  // The program is the full path found, while argv stays as given, so its first entry is still the
  // plain name.
  start.program = found;
  g_free(found);
  start.argv = argv;
  start.closeOthers = true;
  const auto started = process::startChild(start);
  if (!started) {
    return false;
  }
  // Reaped by the main loop once it ends.
  g_child_watch_add(started.pid, [](GPid, gint, gpointer) {}, nullptr);
  // Says only that the program was started; its exit status is ignored.
  return true;
}

} // namespace

bool openInDesktop(const std::string &url) {
  const auto parsed = Url::parse(url);
  // Only web addresses go on to the desktop. Other schemes, such as file:, would start whatever
  // program is registered for them.
  if (!parsed || (parsed->scheme != "https" && parsed->scheme != "http")) {
    return false;
  }
  GError *error = nullptr;
  const gboolean launched = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error);
  // Does nothing when no error was set. The reason for a failure is dropped, as callers get only
  // yes or no.
  g_clear_error(&error);
  return launched != FALSE;
}

// Takes `services` apart by moving: the router goes first, in the initializer list, and the rest
// goes into the bridge's environment. Afterwards `services` holds nothing to rely on.
WebBridgeAttachment::WebBridgeAttachment(WebViewWindow &window, WebBridgeServices services)
    : window_(window), log_(window.setup().log), page_(std::make_shared<Page>(window)),
      router_(std::move(services.linkRouter)) {
  WebViewBridge::Env env;
  env.daemonClient = std::move(services.daemonClient);
  env.deviceSetup = std::move(services.deviceSetup);
  env.removalShell = std::move(services.removalShell);
  env.defaults = std::move(services.defaults);
  env.updater = std::move(services.updater);
  env.appVersion = std::string(kAppVersion);
  env.main = window.setup().mainQueue;
  env.log = log_;
  env.notificationStatus = std::move(services.notificationStatus);
  env.openURL = openInDesktop;
  env.startProgram = startInDesktop;
  // Null when the variable is unset; currentDesktop then keeps its default.
  if (const char *desktop = g_getenv("XDG_CURRENT_DESKTOP")) {
    env.currentDesktop = desktop;
  }
  GtkWindow *parent = GTK_WINDOW(window.window());
  // Captures the bare window pointer, so the window must exist whenever the bridge asks for the
  // picker. It is brought forward first because the dialog is modal to it.
  env.showAppPicker = [parent](std::function<void(std::optional<PickedApp>)> done) {
    gtk_window_present(parent);
    DesktopAppPicker::show(parent, std::move(done));
  };
  bridge_ = WebViewBridge::create(std::move(env));
  bridge_->setPage(page_);
  bridge_->setLinkRouter(router_);

  // The window stores the callbacks made below. Weak pointers keep them from holding the bridge
  // alive, and a call after it has gone does nothing.
  const std::weak_ptr<WebViewBridge> weak = bridge_;
  // Turns a bridge method into a callback without arguments, so the four load events share one
  // lifetime check.
  const auto each = [weak](void (WebViewBridge::*method)()) {
    return [weak, method] {
      if (auto bridge = weak.lock()) {
        (bridge.get()->*method)();
      }
    };
  };
  // The callbacks are told apart by position alone, so their order must match the listener's
  // fields.
  window.shellView().setLoadListener(
      {each(&WebViewBridge::didCommitLoad), each(&WebViewBridge::didFinishLoad),
       each(&WebViewBridge::didFailLoad), each(&WebViewBridge::contentProcessTerminated)});
  window.setPageHandlers(
      [weak](const nlohmann::json &body) {
        if (auto bridge = weak.lock()) {
          bridge->handleMessage(body);
        }
      },
      // The relay already refused frames and pages that are not trusted.
      [router = std::weak_ptr(router_)](const nlohmann::json &body) -> nlohmann::json {
        // With the router gone, the page gets a JSON null as its reply.
        auto held = router.lock();
        return held ? held->handleScriptMessage(body, true) : nlohmann::json();
      });

  WebKitWebView *view = window.webView();
  g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), this);
  g_signal_connect(view, "permission-request", G_CALLBACK(onPermissionRequest), this);
  g_signal_connect(view, "run-file-chooser", G_CALLBACK(onRunFileChooser), this);
  g_signal_connect(view, "create", G_CALLBACK(onCreate), this);
  // This signal comes from the window, not the web view, which is why the destructor disconnects
  // from both.
  g_signal_connect(window.window(), "notify::is-active", G_CALLBACK(onActiveChanged), this);
}

WebBridgeAttachment::~WebBridgeAttachment() {
  // The window outlives this object and its signals carry a bare `this`, so a signal left
  // connected would call into freed memory. The match is by that data pointer, so other objects'
  // handlers stay connected.
  g_signal_handlers_disconnect_by_data(window_.webView(), this);
  g_signal_handlers_disconnect_by_data(window_.window(), this);
  window_.shellView().setLoadListener({});
  window_.setPageHandlers(nullptr, nullptr);
}

// True tells WebKit that the decision is settled here, so each branch of the switch must use or
// ignore it. False leaves it to the engine.
bool WebBridgeAttachment::decidePolicy(void *decisionPointer, int type) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return false; // responses: the engine's own handling
  }
  auto *decision = WEBKIT_POLICY_DECISION(decisionPointer);
  WebKitNavigationAction *action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest *request = webkit_navigation_action_get_request(action);
  // A missing request and an empty address both reach decideNavigation() as no address.
  const char *uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  const NavigationDecision verdict = decideNavigation(
      uri != nullptr && *uri != '\0' ? std::optional<std::string>(uri) : std::nullopt,
      navigationKind(webkit_navigation_action_get_navigation_type(action)));
  if (verdict.logLine && log_) {
    log_(*verdict.logLine);
  }
  switch (verdict.verdict) {
  case NavigationDecision::Verdict::allow:
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // No second window: the page asked for one, it shows here instead.
      webkit_web_view_load_request(window_.webView(), request);
      webkit_policy_decision_ignore(decision);
    } else {
      webkit_policy_decision_use(decision);
    }
    break;
  case NavigationDecision::Verdict::openInBrowser:
    openInDesktop(uri); // the outcome does not matter to the page
    webkit_policy_decision_ignore(decision);
    break;
  case NavigationDecision::Verdict::cancel:
    webkit_policy_decision_ignore(decision);
    break;
  }
  return true;
}

// Settles every request itself and so returns true on each path: WebKit's default handling never
// runs. Requests other than user media are denied without asking the policy.
bool WebBridgeAttachment::permissionRequest(void *requestPointer) {
  auto *request = WEBKIT_PERMISSION_REQUEST(requestPointer);
  const RequestingFrame frame = committedFrame(window_);
  if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    webkit_permission_request_deny(request); // only the microphone is ever granted
    return true;
  }
  auto *media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
  const bool audio = webkit_user_media_permission_is_for_audio_device(media);
  // Screen capture counts as video, so a request for microphone and screen is judged as
  // cameraAndMicrophone. Audio alone is microphone; whatever has no audio is judged as camera.
  const bool video = webkit_user_media_permission_is_for_video_device(media) ||
                     webkit_user_media_permission_is_for_display_device(media);
  const MediaCaptureType type = audio && video ? MediaCaptureType::cameraAndMicrophone
                                : audio        ? MediaCaptureType::microphone
                                               : MediaCaptureType::camera;
  const PermissionDecision decision = decideMediaCapture(type, frame);
  if (decision.logLine && log_) {
    log_(*decision.logLine);
  }
  if (decision.granted) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return true;
}

// The return value runs against the decision: a granted request returns false so that WebKit opens
// its chooser, and a refused one returns true.
bool WebBridgeAttachment::fileChooser(void *requestPointer) {
  const PermissionDecision decision = decideFileInput(committedFrame(window_));
  if (decision.granted) {
    gtk_window_present(GTK_WINDOW(window_.window()));
    return false; // the engine's own chooser, on this window
  }
  if (decision.logLine && log_) {
    log_(*decision.logLine);
  }
  // Returning true makes this code answer for the request, so it has to be ended here; the page
  // sees it as no file chosen.
  webkit_file_chooser_request_cancel(WEBKIT_FILE_CHOOSER_REQUEST(requestPointer));
  return true;
}

void WebBridgeAttachment::windowActiveChanged() {
  const bool active = gtk_window_is_active(GTK_WINDOW(window_.window()));
  // Only a change from inactive to active reaches the bridge; a notification repeating the same
  // value does nothing.
  if (active && !windowWasActive_) {
    bridge_->appDidBecomeActive();
  }
  windowWasActive_ = active;
}

// The signal handlers hold the object's address, which stays fixed on the heap while the returned
// pointer is moved around. Destroying that pointer detaches the bridge from the window.
std::unique_ptr<WebBridgeAttachment> attachWebBridge(WebViewWindow &window,
                                                     WebBridgeServices services) {
  return std::make_unique<WebBridgeAttachment>(window, std::move(services));
}

} // namespace qm
