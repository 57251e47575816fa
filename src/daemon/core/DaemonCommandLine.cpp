#include "daemon/core/DaemonCommandLine.h"

namespace qm::DaemonCommandLine {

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
    "                    it itself)"};

std::variant<Run, cli::Answer> parse(const std::vector<std::string> &arguments) {
  if (!arguments.empty() && arguments[0] == "--finish-removal") {
    return Run::finishRemoval;
  }
  if (auto answer = cli::answerFor(program, arguments, [](std::string_view) { return false; })) {
    return *answer;
  }
  return Run::daemon;
}

} // namespace qm::DaemonCommandLine
