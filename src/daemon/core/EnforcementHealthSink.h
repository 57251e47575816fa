#pragma once

#include "base/log/LogLine.h"
#include "platform/CrashReporter.h"

#include <memory>
#include <string_view>

namespace qm::EnforcementHealthSink {

inline constexpr std::string_view prefix = "ENFORCEMENT-HEALTH";

// A log function for code that reports enforcement health: every message goes
// to `log` (by default a line on standard error, so into the daemon log), and
// a message that begins with "ENFORCEMENT-HEALTH" is also captured by the
// crash reporter.
log::Sink make(std::shared_ptr<platform::CrashReporter> reporter,
               log::Sink log = log::stderrSink());

} // namespace qm::EnforcementHealthSink
