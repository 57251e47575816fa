#pragma once

#include "base/json/Json.h"
#include "platform/CrashReporter.h"

#include <string>

namespace qm {

// What the app asks of the crash-reporting client, which it starts before
// anything else at launch.
namespace CrashReportSetup {

// Key of the bundle's information dictionary naming the environment.
inline constexpr const char *kEnvironmentKey = "QMCrashReportEnvironment";

// The information dictionary's environment when it is non-empty text, else
// "prod".
std::string environment(const json::Json &info);

// Release 1.1.0, no personal data, no tracing, session tracking on, and the
// tag process=app (the daemon reports to the same endpoint as "daemon").
platform::CrashReporter::Options options(const std::string &endpoint,
                                         const std::string &environment);

} // namespace CrashReportSetup
} // namespace qm
