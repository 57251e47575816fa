#include "content-filter/SievelarkCommandLine.h"

namespace qm::SievelarkCommandLine {

const cli::Program program{
    "sievelark",
    "Quillmarch's content filter, which decides every new outbound flow of the machine from "
    "the blocking service's filter_state.json.",
    "",
    "systemd starts it as root from the unit com.corvanta.QuillmarchMac.Sievelark.service\n"
    "(/usr/libexec/quillmarch/sievelark). It queues flows through iptables rules of its\n"
    "own, logs to standard error and removes its rules when SIGTERM stops it."};

std::optional<cli::Answer> parse(const std::vector<std::string> &arguments) {
  return cli::answerFor(program, arguments, [](std::string_view) { return false; });
}

} // namespace qm::SievelarkCommandLine
