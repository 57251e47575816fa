#include "extension-support/AppBundleEligibility.h"
#include "extension-support/AppGroupContainer.h"
#include "extension-support/FDWriter.h"
#include "extension-support/NativeMessaging.h"
#include "native-host/ExecutableIdentity.h"
#include "platform/linux/DetachedAppLauncher.h"
#include "platform/linux/LinuxBundleInfo.h"
#include "platform/linux/LinuxClocks.h"
#include "safari-handler/SafariWebExtensionHandler.h"

#include <csignal>

// Stands in for the web-extension handler: each native-messaging frame on
// standard input is one request and gets exactly one reply frame. No browser
// starts it on its own.
int main() {
  using namespace qm;
  std::signal(SIGPIPE, SIG_IGN);
  platform::LinuxBundleInfo bundles;
  platform::DetachedAppLauncher launcher(bundles);
  DaemonLeaseClock::Source leaseClock(platform::LinuxClocks::shared());
  const auto executable = nativehost::launchExecutablePath();
  SafariWebExtensionHandler handler({AppGroupContainer::current(),
                                     executable ? SafariWebExtensionHandler::extensionBundleOf(
                                                      *executable)
                                                      .value_or("")
                                                : "",
                                     std::string(AppBundleEligibility::defaultApplicationsDirectory),
                                     &leaseClock, &bundles, &launcher});
  FDWriter output(1, FDWriter::Mode::frames);
  while (const auto body = NativeMessaging::readFrame(0)) {
    if (!output.write(NativeMessaging::frame(json::compact(handler.handleRequest(*body))))) {
      return 0;
    }
  }
  return 0;
}
