/*
 * Turns WebKitGTK's load signals into calls on the load coordinator, each load carrying a number
 * made here. The free functions cast the user data back to the object and forward the signal. A
 * load asked for here parks its number in ownPending_, "started" moves it to current_, and commit,
 * finish and failure then report under current_. The coordinator is held weakly and told before
 * the listener, so the listener still hears of a load when the coordinator is gone.
 */
#include "app/window/WebKitShellWebView.h"

#include "app/window/LoadFailureMap.h"

#include <webkit2/webkit2.h>

namespace qm {

namespace {

// Listener slots may be left empty, and calling an empty std::function would throw in the middle
// of a C signal emission.
void tell(const std::function<void()> &listener) {
  if (listener) {
    listener();
  }
}

void onLoadChanged(WebKitWebView *, WebKitLoadEvent event, gpointer self) {
  auto *view = static_cast<WebKitShellWebView *>(self);
  switch (event) {
  case WEBKIT_LOAD_STARTED:
    view->loadStarted();
    break;
  case WEBKIT_LOAD_COMMITTED:
    view->loadCommitted();
    break;
  case WEBKIT_LOAD_FINISHED:
    view->loadFinished();
    break;
  // A redirect belongs to the load under way, which keeps its number.
  case WEBKIT_LOAD_REDIRECTED:
    break;
  }
}

gboolean onLoadFailed(WebKitWebView *, WebKitLoadEvent, gchar *, GError *error, gpointer self) {
  static_cast<WebKitShellWebView *>(self)->loadFailed(g_quark_to_string(error->domain),
                                                      error->code);
  return TRUE; // no stock error page
}

gboolean onLoadFailedWithTlsErrors(WebKitWebView *, gchar *, GTlsCertificate *,
                                   GTlsCertificateFlags, gpointer self) {
  static_cast<WebKitShellWebView *>(self)->loadFailedWithCertificate();
  return TRUE; // handled: the certificate is not accepted
}

void onProcessTerminated(WebKitWebView *, WebKitWebProcessTerminationReason, gpointer self) {
  static_cast<WebKitShellWebView *>(self)->processTerminated();
}

} // namespace

// Takes no reference on view, so the widget must live until the destructor has disconnected these
// handlers, found by their shared user data.
WebKitShellWebView::WebKitShellWebView(WebKitWebView *view, const platform::Clocks &clocks)
    : view_(view), clocks_(clocks) {
  g_signal_connect(view_, "load-changed", G_CALLBACK(onLoadChanged), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(onLoadFailed), this);
  g_signal_connect(view_, "load-failed-with-tls-errors", G_CALLBACK(onLoadFailedWithTlsErrors),
                   this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(onProcessTerminated), this);
}

WebKitShellWebView::~WebKitShellWebView() { g_signal_handlers_disconnect_by_data(view_, this); }

void WebKitShellWebView::setCoordinator(std::weak_ptr<ShellLoadCoordinator> coordinator) {
  coordinator_ = std::move(coordinator);
}

// Numbers start at 1. A second request made before the engine starts the first replaces the parked
// number: with 1 parked and 2 handed out, the next start is reported as 2.
ShellNavigationId WebKitShellWebView::startOwn() {
  ownPending_ = ++lastId_;
  return *ownPending_;
}

std::optional<ShellNavigationId> WebKitShellWebView::load(const std::string &url,
                                                          double /*timeoutSeconds*/) {
  // The engine has no per-request time-out; the coordinator runs its own.
  const ShellNavigationId id = startOwn();
  WebKitURIRequest *request = webkit_uri_request_new(url.c_str());
  // The number is already parked, so a signal raised from inside this call finds it.
  webkit_web_view_load_request(view_, request);
  g_object_unref(request);
  return id;
}

std::optional<ShellNavigationId> WebKitShellWebView::reloadFromOrigin() {
  // Without an address there is nothing to reload, and no number is used up.
  if (webkit_web_view_get_uri(view_) == nullptr) {
    return std::nullopt;
  }
  const ShellNavigationId id = startOwn();
  webkit_web_view_reload_bypass_cache(view_);
  return id;
}

void WebKitShellWebView::stopLoading() { webkit_web_view_stop_loading(view_); }

void WebKitShellWebView::loadStarted() {
  // With 3 parked, this load becomes 3; a link then followed in the page finds nothing parked and
  // becomes 4.
  if (ownPending_) {
    current_ = ownPending_;
    ownPending_.reset();
  } else {
    current_ = ++lastId_;
  }
  currentFailed_ = false;
  if (auto coordinator = coordinator_.lock()) {
    coordinator->didStartNavigation(*current_);
  }
}

void WebKitShellWebView::loadCommitted() {
  const char *uri = webkit_web_view_get_uri(view_);
  // Set before anyone is told, because WebViewWindow judges page messages against this address.
  committedURI_ = uri != nullptr ? std::optional<std::string>(uri) : std::nullopt;
  if (auto coordinator = coordinator_.lock(); coordinator && current_) {
    coordinator->didCommit(*current_);
  }
  tell(listener_.committed);
}

void WebKitShellWebView::loadFinished() {
  if (currentFailed_ || !current_) {
    return;
  }
  // Cleared before calling out, so a load requested from a callback meets settled state; the copy
  // keeps the number for the report.
  const ShellNavigationId finished = *current_;
  current_.reset();
  if (auto coordinator = coordinator_.lock()) {
    coordinator->didFinish(finished);
  }
  tell(listener_.finished);
}

void WebKitShellWebView::loadFailed(const std::string &glibDomain, int code) {
  // A load we asked for can fail before it started (a bad address).
  const auto failed = current_ ? current_ : ownPending_;
  if (!failed || currentFailed_) {
    return;
  }
  // A started load stays current but marked, which makes loadFinished swallow the "finished" that
  // follows. One that never started just gives up its parked number, so the next page load cannot
  // inherit it.
  if (current_) {
    currentFailed_ = true;
  } else {
    ownPending_.reset();
  }
  const LoadFailure failure = mapLoadFailure(glibDomain, code);
  if (auto coordinator = coordinator_.lock()) {
    coordinator->didFail(*failed, failure.domain, failure.code);
  }
  tell(listener_.failed);
}

void WebKitShellWebView::loadFailedWithCertificate() {
  const LoadFailure failure = tlsCertificateFailure();
  if (current_ && !currentFailed_) {
    // Marked first, so a further failure signal for the same load is dropped by loadFailed.
    currentFailed_ = true;
    if (auto coordinator = coordinator_.lock()) {
      coordinator->didFail(*current_, failure.domain, failure.code);
    }
    tell(listener_.failed);
  }
}

void WebKitShellWebView::processTerminated() {
  // All load state goes before the coordinator hears of the crash, so a number parked by a reload
  // from that call is not wiped.
  current_.reset();
  ownPending_.reset();
  committedURI_.reset();
  if (auto coordinator = coordinator_.lock()) {
    // Nanoseconds to seconds: 2,500,000,000 becomes 2.5.
    coordinator->contentProcessTerminated(static_cast<double>(clocks_.uptimeNs()) / 1e9);
  }
  tell(listener_.processTerminated);
}

} // namespace qm
