#pragma once

#include <map>
#include <string>
#include <string_view>

namespace qm::platform {

// The crash and error reporting client. Reporting never affects enforcement:
// start() and captureMessage() cannot fail toward the caller.
class CrashReporter {
public:
  struct Options {
    // The service's connection string; empty means no service to send to.
    std::string endpoint;
    std::string environment;
    std::string release;
    bool sendDefaultPersonalData = false;
    double tracesSampleRate = 0.0;
    std::map<std::string, std::string> tags;
    bool automaticSessionTracking = false;
    bool watchdogTerminationTracking = false;
    bool appHangTracking = false;
  };

  virtual ~CrashReporter() = default;

  // Once per process, before any message is captured.
  virtual void start(const Options &options) = 0;
  // Fire-and-forget; safe from any thread.
  virtual void captureMessage(std::string_view message) = 0;
};

} // namespace qm::platform
