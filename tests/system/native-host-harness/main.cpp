// The native host over paths of a test's own: argv gives the control socket,
// the app-group container, the daemon's unit file and the Applications
// folder. Everything else is the real program.

#include "native-host/NativeHost.h"
#include "platform/linux/DetachedAppLauncher.h"
#include "platform/linux/InotifyFileWatch.h"
#include "platform/linux/LinuxBundleInfo.h"
#include "platform/linux/LinuxClocks.h"

int main(int argc, char **argv) {
  using namespace qm;
  if (argc != 5) {
    return 2;
  }
  static platform::LinuxBundleInfo bundles;
  static platform::DetachedAppLauncher launcher(bundles);
  static platform::InotifyFileWatch fileWatch;
  nativehost::NativeHostEnv env;
  env.daemonSocketPath = argv[1];
  env.containerDirectory = argv[2];
  env.daemonUnitFilePath = argv[3];
  env.daemonUnitName = "com.corvanta.daemon.service";
  env.applicationsDirectory = argv[4];
  env.clocks = platform::LinuxClocks::shared();
  env.bundles = &bundles;
  env.launcher = &launcher;
  env.fileWatch = &fileWatch;
  static nativehost::NativeHost host(std::move(env));
  host.run();
}
