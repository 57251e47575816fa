/*
 * Feeds the reporter a message with a newline in it and expects one log line back, the newline
 * written out as a backslash and an n.
 */
#include "platform/linux/LocalCrashReporter.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace qm::platform {
namespace {

TEST(LocalCrashReporterTest, RecordsEachCapturedMessageAsOneEscapedLogLine) {
  std::vector<std::string> logged;
  LocalCrashReporter reporter([&](std::string_view line) { logged.emplace_back(line); });
  CrashReporter::Options options;
  options.environment = "prod";
  options.release = "1.1.0";
  reporter.start(options);
  // Drops the line start() wrote, so the comparison below sees only the captured message.
  logged.clear();

  reporter.captureMessage("ENFORCEMENT-HEALTH: lease\n[2026-01-31T08:15:02.417Z] forged");

  EXPECT_EQ(logged, std::vector<std::string>{"crash-report: captured: ENFORCEMENT-HEALTH: "
                                             "lease\\n[2026-01-31T08:15:02.417Z] forged"});
}

} // namespace
} // namespace qm::platform
