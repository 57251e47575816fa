#pragma once

#include "platform/CrashReporter.h"

namespace qm::CrashReportingConfig {

inline constexpr const char *environmentVariable = "QUILLMARCH_CRASH_ENVIRONMENT";
inline constexpr const char *releaseVariable = "QUILLMARCH_CRASH_RELEASE";
inline constexpr const char *defaultEnvironment = "prod";

// The daemon's reporting configuration, with the environment and release
// names read from the environment now.
platform::CrashReporter::Options options();

// Configures and starts the reporting client. Once per process, right after
// the log is installed and before any message is captured.
void start(platform::CrashReporter &reporter);

} // namespace qm::CrashReportingConfig
