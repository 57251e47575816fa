#include "extension-support/AppBundleEligibility.h"
#include "extension-support/AppGroupContainer.h"
#include "native-host/ExecutableIdentity.h"
#include "platform/linux/DetachedAppLauncher.h"
#include "platform/linux/LinuxBundleInfo.h"
#include "platform/linux/LinuxClocks.h"
#include "safari-handler/SafariHandlerCommandLine.h"
#include "safari-handler/SafariWebExtensionHandler.h"

#include <csignal>

// Stands in for the web-extension handler: each native-messaging frame on
// standard input is one request and gets exactly one reply frame. No browser
// starts it on its own.
int main(int argc, char **argv) {
  using namespace qm;
  if (const auto answer = SafariHandlerCommandLine::parse(cli::argumentsOf(argc, argv),
                                                          cli::Streams::ofThisProcess())) {
    return cli::give(*answer);
  }
  std::signal(SIGPIPE, SIG_IGN);
  platform::LinuxBundleInfo bundles;
  platform::DetachedAppLauncher launcher(bundles);
  DaemonLeaseClock::Source leaseClock(platform::LinuxClocks::shared());
  const auto executable = nativehost::launchExecutablePath();
  SafariWebExtensionHandler handler(
      {AppGroupContainer::current(),
       executable ? SafariWebExtensionHandler::extensionBundleOf(*executable).value_or("") : "",
       std::string(AppBundleEligibility::defaultApplicationsDirectory), &leaseClock, &bundles,
       &launcher});
  handler.serve(0, 1);
  return 0;
}
