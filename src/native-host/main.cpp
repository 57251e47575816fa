/*
 * Wires the Linux services and the installed paths into a NativeHost and runs it. The command line
 * is judged first, so a usage error or a help request ends the process before any service is
 * built. After that, control stays in run().
 */
#include "extension-support/AppBundleEligibility.h"
#include "extension-support/AppGroupContainer.h"
#include "extension-support/CorvantaFlavour.h"
#include "native-host/NativeHost.h"
#include "native-host/NativeHostCommandLine.h"
#include "platform/linux/DetachedAppLauncher.h"
#include "platform/linux/InotifyFileWatch.h"
#include "platform/linux/LinuxBundleInfo.h"
#include "platform/linux/LinuxClocks.h"
#include "platform/linux/PosixCommandRunner.h"
#include "platform/linux/SystemdServiceControl.h"

// The browser starts this with the extension's pipe on standard input and
// output and its origin as the argument; the environment is not read.
int main(int argc, char **argv) {
  using namespace qm;
  if (const auto answer = NativeHostCommandLine::parse(cli::argumentsOf(argc, argv),
                                                       cli::Streams::ofThisProcess())) {
    return cli::give(*answer);
  }
  // The host keeps plain pointers to these and uses them from several threads, so they are static.
  // Order matters: the launcher needs bundles, and the service control needs runner.
  static platform::LinuxBundleInfo bundles;
  static platform::DetachedAppLauncher launcher(bundles);
  static platform::PosixCommandRunner runner;
  static platform::SystemdServiceControl services(runner);
  static platform::InotifyFileWatch fileWatch;
  // The descriptors keep their defaults: standard input, output and error.
  nativehost::NativeHostEnv env;
  env.daemonSocketPath = "/var/run/com.corvanta.daemon.sock";
  env.containerDirectory = AppGroupContainer::current();
  env.daemonUnitFilePath = Flavour::launchDaemonPlistPath(Flavour::build);
  env.daemonUnitName = "com.corvanta.daemon.service";
  env.applicationsDirectory = std::string(AppBundleEligibility::defaultApplicationsDirectory);
  env.clocks = platform::LinuxClocks::shared();
  env.bundles = &bundles;
  env.launcher = &launcher;
  env.services = &services;
  env.fileWatch = &fileWatch;
  static nativehost::NativeHost host(std::move(env));
  host.run();
}
