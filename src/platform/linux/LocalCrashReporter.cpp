/*
 * Writes start-up and each captured message as one escaped line to the log sink, with a flag that
 * lets only the first start write its line.
 */
#include "platform/linux/LocalCrashReporter.h"

#include <string>
#include <utility>

namespace qm::platform {

LocalCrashReporter::LocalCrashReporter(log::Sink log) : log_(std::move(log)) {}

void LocalCrashReporter::start(const Options &options) {
  {
    // The lock ends before the sink runs, so logging holds up no other caller.
    std::lock_guard lock(mutex_);
    if (started_) {
      return;
    }
    started_ = true;
  }
  log_("crash-report: recording locally (environment=" + log::escapeOutside(options.environment) +
       ", release=" + log::escapeOutside(options.release) + "); nothing is sent");
}

void LocalCrashReporter::captureMessage(std::string_view message) {
  log_("crash-report: captured: " + log::escapeOutside(message));
}

} // namespace qm::platform
