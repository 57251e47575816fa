/*
 * Checks the options with both environment variables unset, as they reach a fake reporter through
 * start, and then with both set, by calling options directly.
 */
#include "daemon/core/CrashReportingConfig.h"

#include "platform/fakes/FakeCrashReporter.h"

#include "support/ScopedEnv.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace qm {
namespace {

using fakes::ScopedEnv;

TEST(CrashReportingConfigTest, DefaultsWithNeitherVariableSet) {
  // Unsetting both keeps values from the surrounding shell out of the defaults.
  ScopedEnv environment(CrashReportingConfig::environmentVariable, nullptr);
  ScopedEnv release(CrashReportingConfig::releaseVariable, nullptr);
  platform::FakeCrashReporter reporter;

  CrashReportingConfig::start(reporter);

  const auto options = reporter.started();
  // Stops the test here if nothing was started, before the optional is dereferenced.
  ASSERT_TRUE(options);
  EXPECT_EQ(options->environment, "prod");
  // This literal has to follow BuildVersion::shortVersion, the source of the default release.
  EXPECT_EQ(options->release, "1.1.0");
  EXPECT_EQ(options->endpoint, "") << "this build configures no reporting service";
  EXPECT_FALSE(options->sendDefaultPersonalData);
  EXPECT_EQ(options->tracesSampleRate, 0.0);
  EXPECT_EQ(options->tags, (std::map<std::string, std::string>{{"process", "daemon"}}));
  EXPECT_FALSE(options->automaticSessionTracking);
  EXPECT_FALSE(options->watchdogTerminationTracking);
  EXPECT_FALSE(options->appHangTracking);
}

TEST(CrashReportingConfigTest, VariablesNameEnvironmentAndRelease) {
  ScopedEnv environment(CrashReportingConfig::environmentVariable, "staging");
  ScopedEnv release(CrashReportingConfig::releaseVariable, "1.2.0-rc1");

  const auto options = CrashReportingConfig::options();
  EXPECT_EQ(options.environment, "staging");
  EXPECT_EQ(options.release, "1.2.0-rc1");
}

} // namespace
} // namespace qm
