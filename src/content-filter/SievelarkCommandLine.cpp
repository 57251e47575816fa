/*
 * Describes the command to its users and decides from its arguments whether the filter starts or
 * an answer is given instead.
 */
#include "content-filter/SievelarkCommandLine.h"

namespace qm::SievelarkCommandLine {

// Fields are filled by position, and neighbouring literals without a comma join into one, so a
// comma lost or added shifts every later field. Paths and exit statuses are plain text: change
// them here too when they change elsewhere.
const cli::Program program{
    "sievelark",
    "Quillmarch's content filter, which decides every new outbound flow of the machine from "
    "the blocking service's filter_state.json.",
    "",
    "systemd starts it as root from the unit com.corvanta.QuillmarchMac.Sievelark.service\n"
    "(/usr/libexec/quillmarch/sievelark). It queues flows through iptables rules of its\n"
    "own, logs to standard error and removes its rules when SIGTERM stops it.",
    "  /usr/libexec/quillmarch/sievelark  the program\n"
    "  /Library/Application Support/Quillmarch/filter_state.json  what it enforces\n"
    "  /var/run/com.corvanta.QuillmarchMac.Sievelark.lock  held while it runs\n"
    "  /etc/systemd/system/com.corvanta.QuillmarchMac.Sievelark.service  its unit",
    "  0   stopped when asked (SIGTERM)\n"
    "  1   the flows could not be queued (no iptables or netfilter queue)\n"
    "  64  started wrongly (an argument it does not take)\n"
    "  73  its lock file cannot be made or locked\n"
    "  75  another content filter runs"};

std::optional<cli::Answer> parse(const std::vector<std::string> &arguments) {
  // The callback turns down whatever argument it is asked about, as the program has none of its
  // own.
  return cli::answerFor(program, arguments, [](std::string_view) { return false; });
}

} // namespace qm::SievelarkCommandLine
