#pragma once

#include <string>

namespace qm::platform {

// The daemon's systemd unit file: where the daemon's service is installed,
// so its presence says the service is. The finisher removes it, the native
// host and the installer look for it; all of them take the path from here.
inline std::string daemonUnitFilePath(bool devFlavour) {
  return devFlavour ? "/etc/systemd/system/com.corvanta.daemon.dev.service"
                    : "/etc/systemd/system/com.corvanta.daemon.service";
}

} // namespace qm::platform
