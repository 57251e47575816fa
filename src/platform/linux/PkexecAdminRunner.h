#pragma once

#include "platform/AdminRunner.h"
#include "platform/CommandRunner.h"

namespace qm::platform {

// Administrator runs through polkit's pkexec: the fixed helper program with
// the verb's flag, which selects the verb's polkit action. pkexec's own exit
// statuses tell a dismissed prompt (126) and refused rights (127) apart; the
// helper never exits with either.
class PkexecAdminRunner : public AdminRunner {
public:
  explicit PkexecAdminRunner(CommandRunner &runner, std::string pkexecPath = "/usr/bin/pkexec",
                             std::string helperPath = kAdminHelperPath);

  AdminRunOutcome run(AdminVerb verb, const std::vector<AdminFlag> &flags,
                      double timeoutSeconds) override;

  static constexpr int kDismissed = 126;
  static constexpr int kNotAuthorised = 127;
  static constexpr const char *kNotAuthorisedText =
      "Administrator rights were not granted, so nothing was changed.";
  static constexpr const char *kTimedOutText =
      "The administrator run did not finish in time. Try again.";
  static constexpr const char *kUnknownErrorText = "Unknown error";

  // The outcome of one finished pkexec run.
  static AdminRunOutcome outcomeOf(const CommandResult &result);

private:
  CommandRunner &runner_;
  std::string pkexecPath_;
  std::string helperPath_;
};

} // namespace qm::platform
