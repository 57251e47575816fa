/*
 * Builds a pkexec command line from a verb and its flags, runs it through the given CommandRunner
 * and turns the result into an AdminRunOutcome. Statuses with a known meaning get a fixed outcome;
 * for the others the command's output becomes the failure text.
 */
#include "platform/linux/PkexecAdminRunner.h"

#include "base/log/LogLine.h"

namespace qm::platform {

namespace {

// The helper's message is a sentence or two; a longer output is not one.
constexpr std::size_t kMaxFailureBytes = 1000;

// Text of nothing but white space gives an empty string. For "  a b \n" the first kept index is 2
// and the last 4, so 3 characters remain: "a b".
std::string trimmed(const std::string &text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

} // namespace

// The runner is held by reference and must outlive this object.
PkexecAdminRunner::PkexecAdminRunner(CommandRunner &runner, std::string pkexecPath,
                                     std::string helperPath)
    : runner_(runner), pkexecPath_(std::move(pkexecPath)), helperPath_(std::move(helperPath)) {}

AdminRunOutcome PkexecAdminRunner::outcomeOf(const CommandResult &result) {
  switch (result.status) {
  case 0:
    return AdminRunOutcome::succeeded();
  case kDismissed:
    return AdminRunOutcome::cancelled();
  case kNotAuthorised:
    return AdminRunOutcome::failed(kNotAuthorisedText);
  case CommandResult::kTimedOut:
    return AdminRunOutcome::failed(kTimedOutText);
  default:
    break;
  }
  // The cut comes before the escaping, so the escaped text can be longer than the limit.
  std::string text = trimmed(result.output.substr(0, kMaxFailureBytes));
  // The text is shown in an alert; keep control characters out of it.
  text = log::escapeOutside(text);
  return AdminRunOutcome::failed(text.empty() ? kUnknownErrorText : text);
}

AdminRunOutcome PkexecAdminRunner::run(AdminVerb verb, const std::vector<AdminFlag> &flags,
                                       double timeoutSeconds) {
  std::vector<std::string> argv{pkexecPath_, helperPath_, adminVerbArgument(verb)};
  for (const AdminFlag flag : flags) {
    argv.emplace_back(adminFlagArgument(flag));
  }
  return outcomeOf(runner_.run(argv, timeoutSeconds));
}

} // namespace qm::platform
