#include "admin-helper/ServiceUnitText.h"

#include <string_view>

namespace qm::ServiceUnitText {

namespace {

// Both units outlast a shortage of process ids or memory that an ordinary
// user can cause: the manager never gives up restarting them (no start
// limit), and the out-of-memory killer takes them last. -900, not -1000, so
// the kernel may still end them rather than hang the machine when nothing
// else is left.
std::string unitText(std::string_view description, std::string_view ordering,
                     const std::string &programPath, std::string_view hardening) {
  return "[Unit]\n"
         "Description=" +
         std::string(description) + "\n" + std::string(ordering) +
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
         "TimeoutStopSec=15\n" +
         std::string(hardening) +
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

} // namespace

std::string daemon(const std::string &programPath) {
  return unitText("Quillmarch blocking service",
                  "Wants=network-online.target\n"
                  "After=network-online.target\n",
                  programPath, "");
}

std::string contentFilter(const std::string &programPath) {
  return unitText("Quillmarch content filter (sievelark)",
                  "Wants=network-pre.target\n"
                  "Before=network-pre.target\n",
                  programPath,
                  "NoNewPrivileges=yes\n"
                  "ProtectHome=yes\n"
                  "PrivateTmp=yes\n"
                  "ProtectSystem=full\n");
}

} // namespace qm::ServiceUnitText
