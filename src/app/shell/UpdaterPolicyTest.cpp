/*
 * Covers the updater's path from bundle settings to page event: which configurations are accepted,
 * how messages change the fake updater and the answered state, and the exact script text. The last
 * test checks the crash report settings, which are read from the same kind of information
 * dictionary.
 */
#include "app/shell/UpdaterPolicy.h"
#include "app/shell/CrashReportSetup.h"

#include "platform/fakes/FakeUpdater.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qm {
namespace {

using json::Json;

// This key and the two below all have 44 characters and differ in their padding, so only a check
// of the decoded size can tell them apart.
const std::string kKey32 = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY="; // 32 bytes
const std::string kKey31 = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZQ==";
const std::string kKey33 = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWZn";

// Takes Json rather than strings so that a case can also store a number or an array under either
// key.
Json info(Json feed, Json key) {
  return {{UpdaterPolicy::kFeedURLKey, std::move(feed)},
          {UpdaterPolicy::kPublicEDKeyKey, std::move(key)}};
}

TEST(UpdaterPolicyTest, ConfigurationNeedsAnHttpsFeedAndA32ByteKey) {
  struct Case {
    std::string name;
    Json info;
    std::optional<UpdaterPolicy::Configuration> expected;
  };
  const std::string feed = "https://updates.example.com/appcast.xml";
  // A valid row compares both fields, so the second one proves that the surrounding space is gone
  // from feed and key while the capital scheme stays. Each later row spoils one part or leaves the
  // dictionary out, and expects no configuration at all.
  const std::vector<Case> cases = {
      {"valid", info(feed, kKey32), UpdaterPolicy::Configuration{feed, kKey32}},
      {"spaces, line break and capital scheme",
       info(" \tHTTPS://updates.example.com/appcast.xml\n", "\n" + kKey32 + " "),
       UpdaterPolicy::Configuration{"HTTPS://updates.example.com/appcast.xml", kKey32}},
      {"http feed", info("http://updates.example.com/appcast.xml", kKey32), std::nullopt},
      {"feed without host", info("https:///appcast.xml", kKey32), std::nullopt},
      {"feed not a URL", info("updates.example.com", kKey32), std::nullopt},
      {"empty feed", info("  ", kKey32), std::nullopt},
      {"feed not text", info(42, kKey32), std::nullopt},
      {"key of 31 bytes", info(feed, kKey31), std::nullopt},
      {"key of 33 bytes", info(feed, kKey33), std::nullopt},
      {"key not base64", info(feed, "not base64!"), std::nullopt},
      {"key empty", info(feed, " "), std::nullopt},
      {"key not text", info(feed, Json::array()), std::nullopt},
      {"no keys", Json::object(), std::nullopt},
      {"no dictionary", Json(), std::nullopt},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(UpdaterPolicy::configuration(c.info), c.expected) << c.name;
  }
}

TEST(UpdaterPolicyTest, PageStateFollowsTheUpdaterAndItsMessages) {
  // Asking for automatic checks without an updater must neither crash nor report them as on.
  EXPECT_EQ(handleUpdaterMessage(UpdaterMessage::autoChecksOn, nullptr, "1.1.0"),
            (Json{{"available", false}, {"automaticChecks", false}, {"version", "1.1.0"}}));

  platform::FakeUpdater updater;
  updater.automaticChecks = true;
  EXPECT_EQ(handleUpdaterMessage(UpdaterMessage::getState, &updater, "2.0"),
            (Json{{"available", true}, {"automaticChecks", true}, {"version", "2.0"}}));
  // These two answers must show the setting just made, not the one before the message.
  EXPECT_EQ(handleUpdaterMessage(UpdaterMessage::autoChecksOff, &updater, "2.0")["automaticChecks"],
            false);
  EXPECT_EQ(handleUpdaterMessage(UpdaterMessage::autoChecksOn, &updater, "2.0")["automaticChecks"],
            true);
  // The answer is not looked at here; the fake's counter shows that exactly one check was started.
  handleUpdaterMessage(UpdaterMessage::checkNow, &updater, "2.0");
  EXPECT_EQ(updater.checks, 1);

  EXPECT_EQ(UpdaterPolicy::version(Json{{"CFBundleShortVersionString", "1.2.3"}}), "1.2.3");
  // A number is not taken as version text, so the app's own version appears. This literal and the
  // release expected in the crash report test must change together with the app version.
  EXPECT_EQ(UpdaterPolicy::version(Json{{"CFBundleShortVersionString", 4}}), "1.1.0");
}

TEST(UpdaterPolicyTest, MessagesAndTheStateScript) {
  EXPECT_EQ(parseUpdaterMessage("get_updater_state"), UpdaterMessage::getState);
  EXPECT_EQ(parseUpdaterMessage("set_updater_auto_checks_on"), UpdaterMessage::autoChecksOn);
  EXPECT_EQ(parseUpdaterMessage("set_updater_auto_checks_off"), UpdaterMessage::autoChecksOff);
  EXPECT_EQ(parseUpdaterMessage("updater_check_now"), UpdaterMessage::checkNow);
  // Message names are matched with their exact case.
  EXPECT_EQ(parseUpdaterMessage("Updater_check_now"), std::nullopt);
  EXPECT_EQ(parseUpdaterMessage("get_status"), std::nullopt);

  EXPECT_EQ(
      updaterStateScript(UpdaterPolicy::pageState(true, false, "1.1.0 \xE2\x80\xA8\xE2\x80\xA9\"")),
      "window.dispatchEvent(new CustomEvent('quillmarch_updater_state', { detail: "
      "{\"automaticChecks\":false,\"available\":true,\"version\":\"1.1.0 "
      "\\u2028\\u2029\\\"\"} }));");
}

TEST(CrashReportSetupTest, EnvironmentAndOptions) {
  using CrashReportSetup::kEnvironmentKey;
  // Only non-empty text is taken as the environment; an empty value, a number and a missing
  // dictionary each give "prod".
  EXPECT_EQ(CrashReportSetup::environment(Json{{kEnvironmentKey, "staging"}}), "staging");
  EXPECT_EQ(CrashReportSetup::environment(Json{{kEnvironmentKey, ""}}), "prod");
  EXPECT_EQ(CrashReportSetup::environment(Json{{kEnvironmentKey, 1}}), "prod");
  EXPECT_EQ(CrashReportSetup::environment(Json()), "prod");

  // Fixes what reports may carry: no default personal data, no sampled traces, but session
  // tracking. The tags are compared as a whole map, so an added tag fails here.
  const auto options = CrashReportSetup::options("", "prod");
  EXPECT_EQ(options.release, "1.1.0");
  EXPECT_EQ(options.environment, "prod");
  EXPECT_FALSE(options.sendDefaultPersonalData);
  EXPECT_EQ(options.tracesSampleRate, 0);
  EXPECT_TRUE(options.automaticSessionTracking);
  EXPECT_EQ(options.tags, (std::map<std::string, std::string>{{"process", "app"}}));
}

} // namespace
} // namespace qm
