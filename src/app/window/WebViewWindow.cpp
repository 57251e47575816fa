/*
 * Builds the window around one web view and decides which page messages reach native code. The
 * content manager gets its handlers and scripts before the view is created with it; the window,
 * placeholder, shell view and coordinator follow. Messages arrive as text envelopes on two
 * channels, one of which expects a reply. Both pass through openTrusted, which checks the envelope
 * against the last committed address, and only an accepted body goes on to the handlers held in
 * setup_.
 */
#include "app/window/WebViewWindow.h"

#include "app/shell/AppVersion.h"
#include "app/shell/PageMessageRelay.h"
#include "app/shell/PageUserScript.h"
#include "app/shell/TrustedWebOrigins.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <vector>

namespace qm {

namespace {

const std::string kWorld(PageMessageRelay::worldName);
const std::string kMessageHandler(PageMessageRelay::messageHandler);
const std::string kNavigationHandler(PageMessageRelay::navigationHandler);

gboolean hideOnDelete(GtkWidget *window, GdkEvent *, gpointer) {
  gtk_widget_hide(window);
  return TRUE; // kept: the app lives on without it
}

// A value that is missing or not a string becomes an empty envelope, which still goes through the
// same check as the others. The engine's text is a copy owned by the caller, hence the g_free.
std::string valueText(JSCValue *value) {
  if (value == nullptr || !jsc_value_is_string(value)) {
    return {};
  }
  gchar *text = jsc_value_to_string(value);
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

void onMessage(WebKitUserContentManager *, WebKitJavascriptResult *result, gpointer self) {
  static_cast<WebViewWindow *>(self)->pageMessage(
      valueText(webkit_javascript_result_get_js_value(result)));
}

gboolean onMessageWithReply(WebKitUserContentManager *, JSCValue *value,
                            WebKitScriptMessageReply *reply, gpointer self) {
  // The answer is computed and sent before this returns, so the reply object needs no extra
  // reference. It travels as JSON text and is rebuilt in the context the question came from.
  const nlohmann::json answer =
      static_cast<WebViewWindow *>(self)->navigationQuestion(valueText(value));
  JSCValue *answerValue =
      jsc_value_new_from_json(jsc_value_get_context(value), answer.dump().c_str());
  webkit_script_message_reply_return_value(reply, answerValue);
  g_object_unref(answerValue);
  // Tells the engine that the reply has been taken care of.
  return TRUE;
}

// Top frame only, at document start, on trusted origins only.
WebKitUserScript *trustedScript(const std::string &source, const std::string *world) {
  // allowList only borrows these characters, so patterns must live until the script has been
  // created.
  const std::vector<std::string> patterns = trustedOriginPatterns();
  std::vector<const gchar *> allowList;
  for (const std::string &pattern : patterns) {
    allowList.push_back(pattern.c_str());
  }
  // The engine reads the list up to a null pointer.
  allowList.push_back(nullptr);
  // A null world puts the script among the page's own scripts; a named one keeps its variables
  // apart from them.
  if (world != nullptr) {
    return webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                            world->c_str(), allowList.data(), nullptr);
  }
  return webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowList.data(),
                                nullptr);
}

} // namespace

WebViewWindow::WebViewWindow(GtkApplication *application, Setup setup) : setup_(std::move(setup)) {
  content_ = webkit_user_content_manager_new();
  registerHandlers(content_);
  addUserScripts(content_);

  // A new widget starts with a floating reference. Sinking it makes the reference ours, so
  // webView_ stays valid until the destructor releases it, even after the window has been
  // destroyed.
  webView_ = WEBKIT_WEB_VIEW(g_object_ref_sink(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content_, nullptr)));
  WebKitSettings *settings = webkit_web_view_get_settings(webView_);
  // Appended to the engine's own user agent: "... QuillmarchMac/1.1.0".
  webkit_settings_set_user_agent_with_application_details(settings, "QuillmarchMac",
                                                          std::string(kAppVersion).c_str());
  // The page's dictation needs the microphone (granted to the web app only).
  webkit_settings_set_enable_media_stream(settings, TRUE);
  // The engine's stand-in devices, for machines without any (the tests').
  if (g_getenv("QM_WEBKIT_MOCK_CAPTURE_DEVICES") != nullptr) {
    webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
  }

  window_ = gtk_application_window_new(application);
  // GTK owns its top-level windows; this extra reference keeps the pointer usable after
  // gtk_widget_destroy.
  g_object_ref(window_);
  gtk_window_set_title(GTK_WINDOW(window_), kTitle);
  gtk_window_set_default_size(GTK_WINDOW(window_), kWidth, kHeight);
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  g_signal_connect(window_, "delete-event", G_CALLBACK(hideOnDelete), nullptr);

  // The placeholder lies above the web view.
  placeholder_ = std::make_unique<ShellPlaceholderView>();
  GtkWidget *overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(webView_));
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), placeholder_->widget());
  gtk_container_add(GTK_CONTAINER(window_), overlay);
  // The contents are shown here while the window itself stays hidden until present().
  gtk_widget_show(GTK_WIDGET(webView_));
  gtk_widget_show(overlay);

  // The clocks pointer is dereferenced at once, so the caller must have set it: its default in
  // Setup is null.
  shellView_ = std::make_unique<WebKitShellWebView>(webView_, *setup_.clocks);
  coordinator_ = ShellLoadCoordinator::create(
      *shellView_, *placeholder_,
      [] { return std::optional<std::string>(WebAppDeployment::webAppURL); }, setup_.mainQueue,
      setup_.log, setup_.trace);
  // The coordinator needs the view to be created, so the link back is made afterwards. It is weak,
  // which leaves coordinator_ here as the owning side.
  shellView_->setCoordinator(coordinator_);
}

WebViewWindow::~WebViewWindow() {
  // Cut first, because a message handler reads shellView_, which is gone after the next line. The
  // shell view in turn goes while webView_ still lives, since its destructor disconnects from that
  // widget.
  g_signal_handlers_disconnect_by_data(content_, this);
  shellView_.reset();
  coordinator_.reset();
  // The placeholder lets go of its button's signal while the button lives.
  placeholder_.reset();
  gtk_widget_destroy(window_);
  g_object_unref(window_);
  g_object_unref(webView_);
  g_object_unref(content_);
}

// Until this is called, messages go to the handlers given in Setup; where one was left empty,
// messages are dropped and questions are answered with null.
void WebViewWindow::setPageHandlers(
    std::function<void(const nlohmann::json &)> onPageMessage,
    std::function<nlohmann::json(const nlohmann::json &)> onNavigationQuestion) {
  setup_.onPageMessage = std::move(onPageMessage);
  setup_.onNavigationQuestion = std::move(onNavigationQuestion);
}

// Also shows a hidden window, which is how it comes back after being closed.
void WebViewWindow::present() { gtk_window_present(GTK_WINDOW(window_)); }

void WebViewWindow::registerHandlers(WebKitUserContentManager *content) {
  // In the isolated world only: page scripts and frames cannot reach them.
  webkit_user_content_manager_register_script_message_handler_in_world(
      content, kMessageHandler.c_str(), kWorld.c_str());
  // The part after "::" is the handler name, so each callback receives only the messages of its
  // own channel.
  g_signal_connect(content, ("script-message-received::" + kMessageHandler).c_str(),
                   G_CALLBACK(onMessage), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content, kNavigationHandler.c_str(), kWorld.c_str());
  g_signal_connect(content, ("script-message-with-reply-received::" + kNavigationHandler).c_str(),
                   G_CALLBACK(onMessageWithReply), this);
}

void WebViewWindow::addUserScripts(WebKitUserContentManager *content) {
  const std::string device = pageUserScript(setup_.deviceInstallId, setup_.deviceName);
  const std::string shim = PageMessageRelay::pageShimSource();
  const std::string relay = PageMessageRelay::relaySource();
  // The device and shim scripts run in the page's world. The relay runs in the isolated one, where
  // the handlers are registered, so it alone of the three can post to them.
  WebKitUserScript *scripts[] = {trustedScript(device, nullptr), trustedScript(shim, nullptr),
                                 trustedScript(relay, &kWorld)};
  for (WebKitUserScript *script : scripts) {
    webkit_user_content_manager_add_script(content, script);
    // The manager holds its own reference by now.
    webkit_user_script_unref(script);
  }
}

// Yields the body of an accepted envelope, or nothing once the refusal has been logged. It needs
// shellView_, so it must not run before the constructor has finished. Message type and origin come
// from outside and are escaped before they reach the log.
std::optional<nlohmann::json> WebViewWindow::openTrusted(const std::string &envelope) {
  const auto opened = PageMessageRelay::open(envelope, shellView_->committedURI());
  if (const auto *refused = std::get_if<PageMessageRelay::Refused>(&opened)) {
    if (refused->frameMessageType) {
      setup_.log("[WebViewBridge] Ignoring '" + log::escapeOutside(*refused->frameMessageType) +
                 "' message — untrusted source frame (mainFrame=false, origin=" +
                 log::escapeOutside(refused->origin) + ")");
      return std::nullopt;
    }
    setup_.log("[WebViewBridge] Refused page message (" + refused->reason + ") from " +
               log::escapeOutside(refused->origin.empty() ? "unknown origin" : refused->origin));
    return std::nullopt;
  }
  return std::get<PageMessageRelay::Accepted>(opened).body;
}

void WebViewWindow::pageMessage(const std::string &envelope) {
  if (auto body = openTrusted(envelope); body && setup_.onPageMessage) {
    setup_.onPageMessage(*body);
  }
}

nlohmann::json WebViewWindow::navigationQuestion(const std::string &envelope) {
  if (auto body = openTrusted(envelope); body && setup_.onNavigationQuestion) {
    return setup_.onNavigationQuestion(*body);
  }
  // Becomes JSON null, so a refused or unhandled question still gets a reply and the page is not
  // left waiting.
  return nullptr;
}

} // namespace qm
