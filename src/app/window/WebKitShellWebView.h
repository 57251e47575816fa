#pragma once

#include "app/shell/ShellLoadCoordinator.h"
#include "app/shell/ShellWebView.h"
#include "platform/Clocks.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

typedef struct _WebKitWebView WebKitWebView;

namespace qm {

// The load coordinator's web view over WebKitGTK. The engine has no
// navigation objects, so this tracks the one main-frame load under way: a
// load we asked for keeps the identifier we handed out, a load the page
// started gets a new one. Failures return TRUE from "load-failed" (no stock
// error page that could look usable) and certificate errors are never
// accepted. Main thread only.
class WebKitShellWebView final : public ShellWebView {
public:
  WebKitShellWebView(WebKitWebView *view, const platform::Clocks &clocks);
  ~WebKitShellWebView() override;
  WebKitShellWebView(const WebKitShellWebView &) = delete;
  WebKitShellWebView &operator=(const WebKitShellWebView &) = delete;

  void setCoordinator(std::weak_ptr<ShellLoadCoordinator> coordinator);

  // Told of the main frame's lifecycle after the coordinator is.
  struct LoadListener {
    std::function<void()> committed;
    std::function<void()> finished;
    std::function<void()> failed;
    std::function<void()> processTerminated;
  };
  void setLoadListener(LoadListener listener) { listener_ = std::move(listener); }

  std::optional<ShellNavigationId> load(const std::string &url, double timeoutSeconds) override;
  std::optional<ShellNavigationId> reloadFromOrigin() override;
  void stopLoading() override;

  // The address of the last committed main-frame load; none after a crash.
  const std::optional<std::string> &committedURI() const { return committedURI_; }

  // Signal handlers, public for the C trampolines.
  void loadStarted();
  void loadCommitted();
  void loadFinished();
  void loadFailed(const std::string &glibDomain, int code);
  void loadFailedWithCertificate();
  void processTerminated();

private:
  ShellNavigationId startOwn();

  WebKitWebView *view_;
  const platform::Clocks &clocks_;
  std::weak_ptr<ShellLoadCoordinator> coordinator_;
  ShellNavigationId lastId_ = 0;
  std::optional<ShellNavigationId> ownPending_; // asked for, not yet started
  std::optional<ShellNavigationId> current_;    // the load under way
  bool currentFailed_ = false;                  // the engine still sends "finished" after a failure
  std::optional<std::string> committedURI_;
  LoadListener listener_;
};

} // namespace qm
