/*
 * Holds the daemon's help text and decides from the arguments whether to run the daemon, run the
 * removal finisher, or return an answer with an exit status.
 */
#include "daemon/core/DaemonCommandLine.h"

namespace qm::DaemonCommandLine {

// The header's extern declaration gives this const external linkage. The flag in the text is
// matched separately in parse, so renaming it means changing both.
const cli::Program program{
    "quillmarch-daemon",
    "Quillmarch's blocking service, the root daemon that keeps the account's policy, enforces "
    "it and answers the app on its control socket.",
    "[--finish-removal]",
    "systemd starts it as root from the unit com.corvanta.daemon.service\n"
    "(/Library/PrivilegedHelperTools/com.corvanta.daemon); QUILLMARCH_DAEMON_MODE=dev\n"
    "runs the dev daemon, on files of its own. One daemon runs per mode: another\n"
    "one started beside it exits without touching it.\n"
    "\n"
    "  --finish-removal  finish a removal the backend committed (the service starts\n"
    "                    it itself)",
    "  /Library/PrivilegedHelperTools/com.corvanta.daemon  the installed program\n"
    "  /Library/Application Support/Quillmarch/           its state: state.json,\n"
    "                                  filter_state.json for the content filter\n"
    "  /var/log/quillmarch-daemon.log  its log (root and the administrators read it)\n"
    "  /var/run/com.corvanta.daemon.sock   the control socket the app talks to\n"
    "  /var/run/com.corvanta.daemon.lock   held while it runs\n"
    "  /etc/systemd/system/com.corvanta.daemon.service  its unit",
    "  0   stopped when asked (SIGTERM, or SIGINT at a terminal); with\n"
    "      --finish-removal, the removal finished or none was due\n"
    "  64  started wrongly (an argument it does not take)\n"
    "  73  its lock file cannot be made or locked\n"
    "  75  another daemon of its mode runs; with --finish-removal, the removal lock\n"
    "      is held\n"
    "  other  with --finish-removal, the removal did not finish; it resumes"};

std::variant<Run, cli::Answer> parse(const std::vector<std::string> &arguments) {
  // Tested before the standard options, so "--finish-removal --help" runs the finisher and does
  // not print help. The empty check protects arguments[0].
  if (!arguments.empty() && arguments[0] == "--finish-removal") {
    return Run::finishRemoval;
  }
  // The callback accepts no argument as the daemon's own, so "run" or an empty string ends as a
  // usage error. With no arguments there is no answer, and the daemon runs.
  if (auto answer = cli::answerFor(program, arguments, [](std::string_view) { return false; })) {
    return *answer;
  }
  return Run::daemon;
}

} // namespace qm::DaemonCommandLine
