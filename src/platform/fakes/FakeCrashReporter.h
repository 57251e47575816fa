/*
 * Keeps the options of the latest start and the captured messages in order, under one mutex so
 * that captures may come from several threads. Messages are kept whether or not start came first,
 * and the getters hand out copies.
 */
#pragma once

#include "platform/CrashReporter.h"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qm::platform {

// Records what the code under test starts the reporter with and captures.
class FakeCrashReporter : public CrashReporter {
public:
  void start(const Options &options) override {
    std::lock_guard lock(mutex_);
    started_ = options;
  }
  void captureMessage(std::string_view message) override {
    std::lock_guard lock(mutex_);
    captured_.emplace_back(message);
  }

  // Stays nullopt until start has been called.
  std::optional<Options> started() const {
    std::lock_guard lock(mutex_);
    return started_;
  }
  std::vector<std::string> captured() const {
    std::lock_guard lock(mutex_);
    return captured_;
  }

private:
  mutable std::mutex mutex_;
  std::optional<Options> started_;
  std::vector<std::string> captured_;
};

} // namespace qm::platform
