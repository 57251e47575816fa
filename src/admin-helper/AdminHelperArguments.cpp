/*
 * Turns the helper's command line into one verb with its flags, or into the text and exit status
 * to answer with instead. answerFor goes first: it deals with help and version, then asks parse,
 * and an empty result means parse accepts these same arguments, so a verb can run. When parse
 * refuses, answerFor looks through the words again only to choose the more useful message.
 */
#include "admin-helper/AdminHelperArguments.h"

#include <algorithm>

namespace qm {

// The statuses and paths in these texts are written out by hand, not taken from AdminHelper's
// constants or AdminHelperPaths, so a change there has to be repeated here.
const cli::Program AdminHelperArguments::program{
    "quillmarch-admin-helper",
    "Quillmarch's administrator helper, the app's one program that runs as root: it installs "
    "the blocking service and activates or removes the content filter.",
    "--install-daemon [--marker-was-absent] [--program-was-present] | --activate-filter | "
    "--remove-filter",
    "The app runs it through pkexec, under the polkit actions of\n"
    "/usr/share/polkit-1/actions/com.corvanta.QuillmarchMac.policy; scripts/install runs it\n"
    "as root. It takes no paths or text: it installs only from the root-owned payload in\n"
    "/usr/libexec/quillmarch and writes the systemd units itself.\n"
    "\n"
    "  --install-daemon   install (or repair) and start the blocking service\n"
    "  --activate-filter  install and start the content filter\n"
    "  --remove-filter    stop the content filter and remove its unit, once the\n"
    "                     blocking service is gone",
    "  /usr/libexec/quillmarch/        the payload it installs from\n"
    "  /Library/PrivilegedHelperTools/com.corvanta.daemon  the service's program\n"
    "  /etc/systemd/system/com.corvanta.daemon.service  the units it writes\n"
    "  /etc/systemd/system/com.corvanta.QuillmarchMac.Sievelark.service\n"
    "  /Library/Application Support/Quillmarch.removal.lock  held while it installs",
    "  0   done\n"
    "  1   the blocking service did not stop in time\n"
    "  64  started wrongly\n"
    "  65  the payload is not root's alone, so it was not installed\n"
    "  69  the service manager failed\n"
    "  73  a file or folder cannot be written\n"
    "  75  a removal is still running (its lock stayed held)\n"
    "  77  a removal began meanwhile; nothing was installed\n"
    "  78  the content filter stays while the blocking service is installed"};

std::optional<cli::Answer>
AdminHelperArguments::answerFor(const std::vector<std::string> &arguments) {
  // Help and version come before parse, which would refuse both words. The callback says yes to
  // whatever it is given, leaving verbs and flags to be judged below.
  if (auto answer = cli::answerFor(program, arguments, [](std::string_view) { return true; })) {
    return answer;
  }
  if (parse(arguments)) {
    return std::nullopt;
  }
  using platform::AdminFlag;
  using platform::AdminVerb;
  // Looks for the first word that is neither verb nor flag, so the message can name it:
  // "--install-daemon /tmp/evil" reports /tmp/evil. With no arguments the loop does nothing and
  // the plain usage follows.
  for (const std::string &argument : arguments) {
    const bool known = argument == platform::adminVerbArgument(AdminVerb::installDaemon) ||
                       argument == platform::adminVerbArgument(AdminVerb::activateFilter) ||
                       argument == platform::adminVerbArgument(AdminVerb::removeFilter) ||
                       argument == platform::adminFlagArgument(AdminFlag::markerWasAbsent) ||
                       argument == platform::adminFlagArgument(AdminFlag::programWasPresent);
    if (!known) {
      return cli::usageError(program, argument);
    }
  }
  // Known words in an order or number the helper does not take.
  return cli::usage(program);
}

std::optional<AdminHelperArguments>
AdminHelperArguments::parse(const std::vector<std::string> &arguments) {
  using platform::AdminFlag;
  using platform::AdminVerb;
  if (arguments.empty()) {
    return std::nullopt;
  }
  AdminHelperArguments parsed;
  // parsed.verb starts out as installDaemon, so it cannot show by itself whether a verb matched.
  bool known = false;
  for (const AdminVerb verb :
       {AdminVerb::installDaemon, AdminVerb::activateFilter, AdminVerb::removeFilter}) {
    // Only the first word can be the verb; "--marker-was-absent --install-daemon" is refused here.
    if (arguments[0] == platform::adminVerbArgument(verb)) {
      parsed.verb = verb;
      known = true;
    }
  }
  if (!known) {
    return std::nullopt;
  }
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    std::optional<AdminFlag> flag;
    for (const AdminFlag candidate : {AdminFlag::markerWasAbsent, AdminFlag::programWasPresent}) {
      if (arguments[i] == platform::adminFlagArgument(candidate)) {
        flag = candidate;
      }
    }
    // The test of flag comes first because an empty optional must not be dereferenced in the
    // search.
    const bool repeated =
        flag && std::find(parsed.flags.begin(), parsed.flags.end(), *flag) != parsed.flags.end();
    if (!flag || repeated || parsed.verb != AdminVerb::installDaemon) {
      return std::nullopt;
    }
    // Flags keep the order they were given in, and the defaulted operator== compares them in that
    // order.
    parsed.flags.push_back(*flag);
  }
  return parsed;
}

} // namespace qm
