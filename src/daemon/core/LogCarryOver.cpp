/*
 * Keeps copies of the daemon's first log records and its newest health records within fixed
 * bounds, and joins them, startup first, for the top of a new log file.
 */
#include "daemon/core/LogCarryOver.h"

#include "daemon/core/EnforcementHealthSink.h"

namespace qm {

void LogCarryOver::wrote(std::string_view record, std::string_view text) {
  if (!startupClosed_) {
    if (startup_.size() < startupLines && startupSize_ + record.size() <= startupBytes) {
      startup_.emplace_back(record);
      startupSize_ += record.size();
      return;
    }
    // The first record that does not fit closes the startup part for good, so a shorter one later
    // cannot leave a gap in it.
    startupClosed_ = true;
  }
  if (!text.starts_with(EnforcementHealthSink::prefix) || record.size() > healthBytes) {
    return;
  }
  health_.emplace_back(record);
  healthSize_ += record.size();
  while (healthSize_ > healthBytes) {
    healthSize_ -= health_.front().size();
    health_.pop_front();
  }
}

std::string LogCarryOver::carried() const {
  std::string text;
  for (const auto &record : startup_) {
    text += record;
  }
  for (const auto &record : health_) {
    text += record;
  }
  return text;
}

} // namespace qm
