/*
 * Reads the environment name from the information dictionary and combines it with the endpoint and
 * fixed settings into the crash client's options; it starts nothing itself.
 */
#include "app/shell/CrashReportSetup.h"

#include "app/shell/AppVersion.h"

namespace qm {

std::string CrashReportSetup::environment(const json::Json &info) {
  const auto value = json::lenientString(info, kEnvironmentKey);
  // The test for a value comes first, so an absent one is never dereferenced.
  return value && !value->empty() ? *value : "prod";
}

platform::CrashReporter::Options CrashReportSetup::options(const std::string &endpoint,
                                                           const std::string &environment) {
  platform::CrashReporter::Options options;
  options.endpoint = endpoint;
  options.environment = environment;
  options.release = std::string(kAppVersion);
  options.sendDefaultPersonalData = false;
  options.tracesSampleRate = 0;
  options.tags = {{"process", "app"}};
  options.automaticSessionTracking = true;
  return options;
}

} // namespace qm
