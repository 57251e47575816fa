/*
 * Assembles the crash reporter's options from build constants and two environment variables, and
 * start hands them to the reporter.
 */
#include "daemon/core/CrashReportingConfig.h"

#include "daemon/core/BuildSettings.h"

#include <cstdlib>
#include <string>

namespace qm::CrashReportingConfig {

namespace {
// Only an unset variable gives the fallback; one set to the empty string is used as it is. The
// value is copied, so later changes to the environment do not reach it.
std::string environmentOr(const char *name, std::string_view fallback) {
  const char *value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string(fallback);
}
} // namespace

platform::CrashReporter::Options options() {
  platform::CrashReporter::Options result;
  result.endpoint = std::string(BuildSettings::crashReportingEndpoint);
  result.environment = environmentOr(environmentVariable, defaultEnvironment);
  result.release = environmentOr(releaseVariable, BuildSettings::daemonVersion);
  result.sendDefaultPersonalData = false;
  result.tracesSampleRate = 0.0;
  result.tags = {{"process", "daemon"}};
  result.automaticSessionTracking = false;
  result.watchdogTerminationTracking = false;
  result.appHangTracking = false;
  return result;
}

void start(platform::CrashReporter &reporter) { reporter.start(options()); }

} // namespace qm::CrashReportingConfig
