/*
 * Wraps a log function so that a message starting with the health prefix is first logged and then
 * also captured by the crash reporter.
 */
#include "daemon/core/EnforcementHealthSink.h"

#include <utility>

namespace qm::EnforcementHealthSink {

log::Sink make(std::shared_ptr<platform::CrashReporter> reporter, log::Sink log) {
  return [reporter = std::move(reporter), log = std::move(log)](std::string_view message) {
    log(message);
    if (message.starts_with(prefix)) {
      reporter->captureMessage(message);
    }
  };
}

} // namespace qm::EnforcementHealthSink
