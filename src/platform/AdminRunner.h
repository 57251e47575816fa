#pragma once

#include <string>
#include <vector>

namespace qm::platform {

// What the app asks the administrator to allow. Each verb is one fixed,
// root-owned helper program run with administrator rights; the caller passes
// only these words and flags, never a path or a text.
enum class AdminVerb { installDaemon, activateFilter, removeFilter };

// The install's removal guard (the run gives up when a removal began while
// the administrator prompt was open): what the app saw before the prompt.
enum class AdminFlag {
  markerWasAbsent,   // no removal marker: give up if one has appeared
  programWasPresent, // the daemon's program was installed: give up if it has vanished
};

struct AdminRunOutcome {
  enum class Kind { succeeded, cancelled, failed };
  Kind kind = Kind::failed;
  std::string failureText; // failed only: what the user is shown

  static AdminRunOutcome succeeded() { return {Kind::succeeded, {}}; }
  static AdminRunOutcome cancelled() { return {Kind::cancelled, {}}; }
  static AdminRunOutcome failed(std::string text) { return {Kind::failed, std::move(text)}; }
  bool operator==(const AdminRunOutcome &) const = default;
};

// Runs one verb with administrator rights, asking the user every time (no
// kept authorisation). Blocks the caller until the run ends or
// `timeoutSeconds` pass; a run that outlives its deadline is ended and fails.
class AdminRunner {
public:
  virtual ~AdminRunner() = default;
  virtual AdminRunOutcome run(AdminVerb verb, const std::vector<AdminFlag> &flags,
                              double timeoutSeconds) = 0;
};

// The one program every verb runs, installed root-owned by the package.
inline constexpr const char *kAdminHelperPath = "/usr/libexec/quillmarch/quillmarch-admin-helper";

// The helper's command-line words, shared by the app and the helper.
const char *adminVerbArgument(AdminVerb verb);
const char *adminFlagArgument(AdminFlag flag);

} // namespace qm::platform
