#include "admin-helper/ServiceUnitText.h"

namespace qm::ServiceUnitText {

std::string daemon(const std::string &programPath) {
  return "[Unit]\n"
         "Description=Quillmarch blocking service\n"
         "Wants=network-online.target\n"
         "After=network-online.target\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=" +
         programPath +
         "\n"
         "Restart=always\n"
         "RestartSec=1\n"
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
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=" +
         programPath +
         "\n"
         "Restart=always\n"
         "RestartSec=1\n"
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
