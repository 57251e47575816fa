/*
 * Builds the name, path and text of a systemd unit as plain strings, leaving it to the caller to
 * write and enable the unit.
 */
#include "daemon/removal/RemovalResumeUnit.h"

namespace qm::RemovalResumeUnit {

std::string name(DaemonMode mode) {
  return "com.corvanta.daemon" + std::string(mode.suffix()) + ".finish-removal.service";
}

std::string filePath(DaemonMode mode) { return "/etc/systemd/system/" + name(mode); }

// The mode travels in the environment, so a start at boot gets the same one. For a oneshot unit
// the start timeout covers the whole run of the program.
std::string text(DaemonMode mode, const std::string &programPath) {
  return "[Unit]\n"
         "Description=Quillmarch: finishes the approved removal of the blocking service\n"
         "\n"
         "[Service]\n"
         "Type=oneshot\n"
         "Environment=PATH=/usr/bin:/bin:/usr/sbin:/sbin\n"
         "Environment=QUILLMARCH_DAEMON_MODE=" +
         std::string(mode.rawValue()) +
         "\n"
         "ExecStart=" +
         programPath +
         " --finish-removal\n"
         // The finisher bounds its own waits (the lock, the service's stop).
         "TimeoutStartSec=15min\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

} // namespace qm::RemovalResumeUnit
