#include "admin-helper/ServiceUnitText.h"

namespace qm::ServiceUnitText {

// Both units outlast a shortage of process ids or memory that an ordinary
// user can cause: the manager never gives up restarting them (no start
// limit), and the out-of-memory killer takes them last. -900, not -1000, so
// the kernel may still end them rather than hang the machine when nothing
// else is left.

std::string daemon(const std::string &programPath) {
  return "[Unit]\n"
         "Description=Quillmarch blocking service\n"
         "Wants=network-online.target\n"
         "After=network-online.target\n"
         "StartLimitIntervalSec=0\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=" +
         programPath +
         "\n"
         "Restart=always\n"
         "RestartSec=1\n"
         "OOMScoreAdjust=-900\n"
         "KillSignal=SIGTERM\n"
         "TimeoutStopSec=15\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

std::string contentFilter(const std::string &programPath) {
  return "[Unit]\n"
         "Description=Quillmarch content filter (sievelark)\n"
         "Wants=network-pre.target\n"
         "Before=network-pre.target\n"
         "StartLimitIntervalSec=0\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=" +
         programPath +
         "\n"
         "Restart=always\n"
         "RestartSec=1\n"
         "OOMScoreAdjust=-900\n"
         "KillSignal=SIGTERM\n"
         "TimeoutStopSec=15\n"
         "NoNewPrivileges=yes\n"
         "ProtectHome=yes\n"
         "PrivateTmp=yes\n"
         "ProtectSystem=full\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

} // namespace qm::ServiceUnitText
