#pragma once
// Stand-in for a crash-reporting client: records captured messages in the log and sends nothing.

#include "base/log/LogLine.h"
#include "platform/CrashReporter.h"

#include <mutex>

namespace qm::platform {

// Writes one log line per captured message, "crash-report: captured: <message>"
// with the message escaped. No network: this build configures no endpoint,
// and the stand-in has no transport even when one is given.
class LocalCrashReporter : public CrashReporter {
public:
  explicit LocalCrashReporter(log::Sink log = log::stderrSink());

  void start(const Options &options) override;
  void captureMessage(std::string_view message) override;

private:
  log::Sink log_;
  std::mutex mutex_;
  bool started_ = false;
};

} // namespace qm::platform
