// quillmarch-admin-helper: the one program the app runs as root, through
// pkexec, to install the blocking service and to activate or remove the
// content filter.

#include "admin-helper/AdminHelper.h"
#include "admin-helper/AdminHelperArguments.h"
#include "base/log/LogLine.h"
#include "platform/linux/PosixCommandRunner.h"
#include "platform/linux/SystemdServiceControl.h"

#include <cerrno>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Reads a clock that setting the system time does not move, so the difference between two calls is
// elapsed time; a single value is not a date.
double monotonicSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void sleepSeconds(double seconds) {
  // Splits the duration into whole seconds and nanoseconds: 1.5 gives tv_sec 1 and tv_nsec
  // 500000000. A negative duration makes nanosleep fail at once, and the loop below ends without
  // sleeping.
  timespec left{
      static_cast<time_t>(seconds),
      static_cast<long>((seconds - static_cast<double>(static_cast<time_t>(seconds))) * 1e9)};
  // A signal ends nanosleep early and leaves the unslept time in left, so the next round sleeps
  // just the rest. Another error ends the loop.
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

} // namespace

int main(int argc, char **argv) {
  using qm::AdminHelper;
  const auto argumentList = qm::cli::argumentsOf(argc, argv);
  // Comes before the root check, so a request that is answered here needs no privileges.
  if (const auto answer = qm::AdminHelperArguments::answerFor(argumentList)) {
    return qm::cli::give(*answer);
  }
  const auto arguments = qm::AdminHelperArguments::parse(argumentList);
  if (!arguments) {
    return AdminHelper::kUsage;
  }
  if (::geteuid() != 0) {
    qm::log::writeStderrLine("quillmarch-admin-helper must run as root (through pkexec).");
    return AdminHelper::kUsage;
  }
  // Files the helper creates get exactly the modes it names.
  ::umask(022);

  // Each object is built on the one before it; with this order helper is destroyed first and
  // commands last.
  qm::platform::PosixCommandRunner commands;
  qm::platform::SystemdServiceControl services(commands);
  AdminHelper helper(AdminHelper::Env{
      services, qm::AdminHelperPaths{},
      [](std::string_view line) { qm::log::writeStderrLine(line); }, monotonicSeconds, sleepSeconds,
      [] { return static_cast<long long>(::time(nullptr)); }, static_cast<int>(::getpid())});
  switch (arguments->verb) {
  case qm::platform::AdminVerb::installDaemon:
    return helper.installDaemon(arguments->flags);
  case qm::platform::AdminVerb::activateFilter:
    return helper.activateFilter();
  case qm::platform::AdminVerb::removeFilter:
    return helper.removeFilter();
  }
  // Reached only when verb holds none of the values listed above.
  return AdminHelper::kUsage;
}
