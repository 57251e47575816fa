/*
 * Runs systemctl to read a unit's state, to install it and to remove it, and turns the text or
 * exit status into typed results. Verbs that take a unit check its name first, so a refused name
 * starts no process; execSystemctl then puts the program's path in front and hands the list to the
 * runner. The show and install verbs go through runSystemctl and explain a failure in words, while
 * the removal verbs give the bare status or a JobReading that carries it. The parsers are static
 * and run nothing, so they work on recorded text as well.
 */
#include "platform/linux/SystemdServiceControl.h"

#include "base/log/LogLine.h"

#include <algorithm>
#include <map>

namespace qm::platform {

namespace {

// A few short lines are asked for; even a unit's full property list stays far
// below this, so anything longer is not an answer to our question.
constexpr std::size_t kMaxShowBytes = 64 * 1024;
constexpr std::size_t kMaxStateLength = 64;
// Counted on the raw output, before its lines are joined: a line break can become "; ", so the
// finished reason may be a little longer than this.
constexpr std::size_t kMaxReasonBytes = 200;

// systemctl's words on one line, its lines joined as sentences (a line
// without its full stop gets "; "), so a reason reads as words in a
// message, not as escapes.
std::string reasonOf(std::string_view output) {
  // Blanks at a line's end go before the line is joined, since the separator depends on the last
  // character kept: "Failed. " followed by "Retry" must see the full stop and give "Failed.
  // Retry", not "Failed. ; Retry". Lines left empty add neither text nor separator.
  std::string reason;
  while (!output.empty()) {
    const auto end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view{} : output.substr(end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.remove_suffix(1);
    }
    if (!line.empty()) {
      if (!reason.empty()) {
        reason += reason.back() == '.' ? " " : "; ";
      }
      reason += line;
    }
  }
  return log::escapeOutside(reason);
}

// The letter ranges are written out so that the locale has no say. "not-found" passes; "Active"
// and "active now" fail on the capital and the blank.
bool isStateWord(std::string_view word, bool mayBeEmpty) {
  if (word.empty()) {
    return mayBeEmpty;
  }
  return word.size() <= kMaxStateLength && std::all_of(word.begin(), word.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || c == '-';
         });
}

using Properties = std::map<std::string, std::string, std::less<>>;

// The properties asked for, by name, from `systemctl show` output. Everything
// else passes: properties in any order, ones not asked for (repeated ones too,
// such as an ExecStart= line per command) and warnings, which carry no "=".
// nullopt when the text is too long or an asked-for property comes twice.
std::optional<Properties> askedProperties(std::string_view output,
                                          std::initializer_list<std::string_view> names) {
  // Refused whole rather than cut: a cut could drop the second copy of a property or shorten a
  // value, and the rest would still look like an answer.
  if (output.size() > kMaxShowBytes) {
    return std::nullopt;
  }
  Properties found;
  while (!output.empty()) {
    const auto end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    // Only the first "=" splits the line, as values hold more of them: "ExecStart={ path=/x ; ..."
    // has the name ExecStart and keeps "{ path=/x ; ..." whole.
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) {
      continue;
    }
    const auto name = line.substr(0, equals);
    // This comes before the insert below, so that only a name asked for can fail as a repeat.
    if (std::find(names.begin(), names.end(), name) == names.end()) {
      continue;
    }
    // An empty value is stored too, so callers can tell "UnitFileState=" from a line that is not
    // there.
    if (!found.emplace(std::string(name), std::string(line.substr(equals + 1))).second) {
      return std::nullopt;
    }
  }
  return found;
}

} // namespace

SystemdServiceControl::SystemdServiceControl(CommandRunner &runner, std::string systemctlPath)
    : runner_(runner), systemctlPath_(std::move(systemctlPath)) {}

bool SystemdServiceControl::isUnitName(std::string_view unit) {
  // ".service" is itself 8 characters, so the shortest name is 9 long and the bare suffix fails.
  // 255 is the longest unit name systemd accepts.
  if (unit.size() <= 8 || unit.size() > 255 || unit.front() == '-' || !unit.ends_with(".service")) {
    return false;
  }
  return std::all_of(unit.begin(), unit.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
           c == '-' || c == '_' || c == '.' || c == '@';
  });
}

std::optional<ServiceControl::UnitState> SystemdServiceControl::parseShow(std::string_view output) {
  const auto values = askedProperties(output, {"LoadState", "UnitFileState", "ActiveState"});
  if (!values) {
    return std::nullopt;
  }
  const auto load = values->find("LoadState");
  const auto file = values->find("UnitFileState");
  const auto active = values->find("ActiveState");
  // All three lines must be there, even the one whose value may be empty: "UnitFileState=" passes,
  // while output without that line gives nullopt.
  if (load == values->end() || file == values->end() || active == values->end() ||
      !isStateWord(load->second, false) || !isStateWord(file->second, true) ||
      !isStateWord(active->second, false)) {
    return std::nullopt;
  }
  // The fields are filled by position as load, file, active, which is not the order systemctl
  // prints them in.
  return UnitState{load->second, file->second, active->second};
}

std::variant<std::string, ServiceControl::Failure>
SystemdServiceControl::runSystemctl(std::vector<std::string> arguments, double timeoutSeconds) {
  CommandResult result = execSystemctl(std::move(arguments), timeoutSeconds);
  // A timeout has a status value of its own and is picked out first, so that it gets its own words
  // and not an exit number.
  if (result.status == CommandResult::kTimedOut) {
    return Failure{"systemctl timed out"};
  }
  if (result.status != 0) {
    return Failure{"systemctl exited with " + std::to_string(result.status) + ": " +
                   reasonOf(std::string_view(result.output).substr(0, kMaxReasonBytes))};
  }
  // A member of a local is not moved by a plain return; without the move the whole output would be
  // copied.
  return std::move(result.output);
}

ServiceControl::ShowResult SystemdServiceControl::show(const std::string &unit,
                                                       double timeoutSeconds) {
  if (!isUnitName(unit)) {
    return Failure{"not a service name: " + log::escapeOutside(unit)};
  }
  // "--" ends the options, so systemctl takes the unit as a name whatever it looks like; the other
  // verbs with a unit do the same.
  auto ran = runSystemctl({"show", "--property=LoadState,UnitFileState,ActiveState", "--", unit},
                          timeoutSeconds);
  if (auto *failure = std::get_if<Failure>(&ran)) {
    return *failure;
  }
  // Exit status 0 alone is no answer: text that does not parse becomes a Failure, so a caller
  // never gets a state with parts missing.
  if (auto state = parseShow(std::get<std::string>(ran))) {
    return *state;
  }
  return Failure{"unreadable systemctl output"};
}

namespace {

// Drops the output of a successful run, since the install verbs only tell whether they failed;
// nullopt means success.
std::optional<ServiceControl::Failure>
failureOf(const std::variant<std::string, ServiceControl::Failure> &ran) {
  if (const auto *failure = std::get_if<ServiceControl::Failure>(&ran)) {
    return *failure;
  }
  return std::nullopt;
}

} // namespace

std::optional<ServiceControl::Failure>
SystemdServiceControl::reloadUnitFiles(double timeoutSeconds) {
  return failureOf(runSystemctl({"daemon-reload"}, timeoutSeconds));
}

std::optional<ServiceControl::Failure> SystemdServiceControl::enableNow(const std::string &unit,
                                                                        double timeoutSeconds) {
  if (!isUnitName(unit)) {
    return Failure{"not a service name: " + log::escapeOutside(unit)};
  }
  return failureOf(runSystemctl({"enable", "--now", "--", unit}, timeoutSeconds));
}

std::optional<ServiceControl::Failure> SystemdServiceControl::disableNow(const std::string &unit,
                                                                         double timeoutSeconds) {
  if (!isUnitName(unit)) {
    return Failure{"not a service name: " + log::escapeOutside(unit)};
  }
  return failureOf(runSystemctl({"disable", "--now", "--", unit}, timeoutSeconds));
}

CommandResult SystemdServiceControl::execSystemctl(std::vector<std::string> arguments,
                                                   double timeoutSeconds) {
  // The list was taken by value so that it can grow here: {"daemon-reload"} becomes
  // {systemctlPath_, "daemon-reload"}.
  arguments.insert(arguments.begin(), systemctlPath_);
  return runner_.run(arguments, timeoutSeconds);
}

ServiceControl::JobReading SystemdServiceControl::parseJob(std::string_view output) {
  const auto values = askedProperties(output, {"LoadState", "ActiveState", "ExecStart"});
  if (!values) {
    return {JobReading::unknown, "", 0};
  }
  const auto load = values->find("LoadState");
  const auto active = values->find("ActiveState");
  // ExecStart is not required: without it the state can still be told, only the program stays
  // empty.
  if (load == values->end() || active == values->end() || !isStateWord(load->second, false) ||
      !isStateWord(active->second, false)) {
    return {JobReading::unknown, "", 0};
  }
  // A unit without a file, or one whose processes have all ended, runs nothing.
  if (load->second == "not-found" || active->second == "inactive" || active->second == "failed") {
    return {JobReading::gone, "", 0};
  }
  // "{ path=/x/y ; argv[]=/x/y --z ; ignore_errors=no ; ... }"
  std::string program;
  // With "{ path=/x/y ; argv[]=...", the path starts at 7, the length of kPath, and " ;" is found
  // at 11, so the 4 characters "/x/y" are taken. An empty or differently shaped value leaves the
  // program empty.
  if (const auto exec = values->find("ExecStart"); exec != values->end()) {
    constexpr std::string_view kPath = "{ path=";
    if (const auto start = exec->second.find(kPath); start != std::string::npos) {
      const auto from = start + kPath.size();
      const auto end = exec->second.find(" ;", from);
      if (end != std::string::npos) {
        program = exec->second.substr(from, end - from);
      }
    }
  }
  // What is left counts as running, "activating" and "deactivating" included, since such a unit
  // may still have processes.
  return {JobReading::running, program, 0};
}

ServiceControl::JobReading SystemdServiceControl::readJob(const std::string &unit,
                                                          double timeoutSeconds) {
  if (!isUnitName(unit)) {
    return {JobReading::unknown, "", CommandResult::kCouldNotStart};
  }
  // Calls execSystemctl directly, because the caller gets the status as a number and runSystemctl
  // would turn it into words.
  const CommandResult result = execSystemctl(
      {"show", "--property=LoadState,ActiveState,ExecStart", "--", unit}, timeoutSeconds);
  if (result.status != 0) {
    return {JobReading::unknown, "", result.status};
  }
  return parseJob(result.output);
}

int SystemdServiceControl::bootOut(const std::string &unit, double timeoutSeconds) {
  if (!isUnitName(unit)) {
    return CommandResult::kCouldNotStart;
  }
  // The same command as disableNow, answered with the bare status.
  return execSystemctl({"disable", "--now", "--", unit}, timeoutSeconds).status;
}

int SystemdServiceControl::killJob(const std::string &unit, double timeoutSeconds) {
  if (!isUnitName(unit)) {
    return CommandResult::kCouldNotStart;
  }
  return execSystemctl({"kill", "--signal=SIGKILL", "--", unit}, timeoutSeconds).status;
}

int SystemdServiceControl::forgetRemovedUnits(double timeoutSeconds) {
  // The reload makes systemd read the unit files again, so a unit whose file was deleted is no
  // longer loaded from it.
  return execSystemctl({"daemon-reload"}, timeoutSeconds).status;
}

int SystemdServiceControl::enableAtBoot(const std::string &unit, double timeoutSeconds) {
  if (!isUnitName(unit)) {
    return CommandResult::kCouldNotStart;
  }
  // Without --now this changes only what happens at boot; a unit that is stopped stays stopped,
  // and in disableAtBoot a running one keeps running.
  return execSystemctl({"enable", "--", unit}, timeoutSeconds).status;
}

int SystemdServiceControl::disableAtBoot(const std::string &unit, double timeoutSeconds) {
  if (!isUnitName(unit)) {
    return CommandResult::kCouldNotStart;
  }
  return execSystemctl({"disable", "--", unit}, timeoutSeconds).status;
}

} // namespace qm::platform
