#pragma once

#include "app/bridge/WebViewBridge.h"
#include "app/shell/DeviceSetupLinkRouter.h"
#include "app/window/WebViewWindow.h"

#include <memory>

namespace qm {

// What the launch sequence hands the bridge. The device setup may be absent
// until its coordinator exists: the bridge then leaves set-up messages alone.
struct WebBridgeServices {
  std::shared_ptr<DaemonClient> daemonClient;
  std::shared_ptr<BridgeDeviceSetup> deviceSetup;
  std::shared_ptr<RemovalShellController> removalShell;
  std::shared_ptr<platform::UserDefaults> defaults;
  std::shared_ptr<platform::Updater> updater;
  decltype(WebViewBridge::Env::notificationStatus) notificationStatus;
  std::shared_ptr<DeviceSetupLinkRouter> linkRouter;
};

// The bridge wired into the window: page messages and navigation questions,
// the navigation policy (new windows included: none is ever opened), the
// microphone and file-chooser decisions, the page's lifecycle, and the
// window becoming active. Disconnects everything when dropped. Main thread.
class WebBridgeAttachment {
public:
  WebBridgeAttachment(WebViewWindow &window, WebBridgeServices services);
  ~WebBridgeAttachment();
  WebBridgeAttachment(const WebBridgeAttachment &) = delete;
  WebBridgeAttachment &operator=(const WebBridgeAttachment &) = delete;

  const std::shared_ptr<WebViewBridge> &bridge() const { return bridge_; }
  const std::shared_ptr<DeviceSetupLinkRouter> &linkRouter() const { return router_; }

  // Signal handlers, public for the C trampolines.
  bool decidePolicy(void *decision, int type);
  bool permissionRequest(void *request);
  bool fileChooser(void *request);
  void windowActiveChanged();

private:
  class Page;

  WebViewWindow &window_;
  log::Sink log_;
  std::shared_ptr<Page> page_;
  std::shared_ptr<DeviceSetupLinkRouter> router_;
  std::shared_ptr<WebViewBridge> bridge_;
  bool windowWasActive_ = false;
};

// Entry for the launch sequence.
std::unique_ptr<WebBridgeAttachment> attachWebBridge(WebViewWindow &window,
                                                     WebBridgeServices services);

// Hands an http(s) address to the desktop's default handler; false when
// none took it.
bool openInDesktop(const std::string &url);

} // namespace qm
