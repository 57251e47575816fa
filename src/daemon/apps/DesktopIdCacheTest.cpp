/*
 * Checks how long a kept desktop app id is believed, first on the cache alone and then through
 * whole scans. The fake's answer is changed between lookups, so an old id coming back means a kept
 * answer and a new one means a fresh read.
 */
#include "daemon/apps/AppKillEnforcer.h"
#include "platform/fakes/FakeBundleInfo.h"
#include "platform/fakes/FakeProcessTable.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using AppKillEnforcer::DesktopIdCache;

constexpr std::uint64_t second = 1'000'000'000;

TEST(DesktopIdCacheTest, KeepsAnAnswerWhileThePidKeepsItsExecutableForAMinute) {
  platform::FakeBundleInfo bundles;
  DesktopIdCache cache;
  bundles.setDesktopAppId(10, "org.example.One");
  EXPECT_EQ(cache.desktopAppId(bundles, 10, "/usr/bin/one", 0), "org.example.One");

  bundles.setDesktopAppId(10, "org.example.Two");
  // The fake already says Two, so One can only come from the cache.
  EXPECT_EQ(cache.desktopAppId(bundles, 10, "/usr/bin/one", 59 * second), "org.example.One");
  // Another executable on the pid, or a minute gone: read again.
  EXPECT_EQ(cache.desktopAppId(bundles, 10, "/usr/bin/two", 59 * second), "org.example.Two");
  bundles.setDesktopAppId(10, "org.example.Three");
  // The entry was filled again at 59 s, when the path changed, so at 119 s it is exactly 60 s old
  // and no longer serves.
  EXPECT_EQ(cache.desktopAppId(bundles, 10, "/usr/bin/two", 119 * second), "org.example.Three");

  // Last looked up at 119 s, the entry has been idle for a minute at 179 s; one nanosecond earlier
  // it must stay.
  cache.prune(179 * second - 1);
  EXPECT_EQ(cache.size(), 1u);
  cache.prune(179 * second);
  EXPECT_EQ(cache.size(), 0u);
}

TEST(DesktopIdCacheTest, AKillNeverRestsOnAKeptAnswer) {
  auto processes = std::make_shared<platform::FakeProcessTable>();
  auto bundles = std::make_shared<platform::FakeBundleInfo>();
  AppKillEnforcer::Env env;
  env.processes = processes;
  env.bundles = bundles;
  env.cache = std::make_shared<AppKillEnforcer::BundleIdentityCache>();
  env.desktopIds = std::make_shared<DesktopIdCache>();
  env.birthDropLog = std::make_shared<AppKillEnforcer::BirthDropLog>();
  env.log = [](std::string_view) {};
  processes->add(10, "/usr/bin/browser", 100);
  bundles->setDesktopAppId(10, "org.example.Blocked");
  const auto mode = KillMode::blacklist({"org.example.Blocked"});
  // This scan also fills the cache with the blocked id, which the next scan needs to find there.
  EXPECT_EQ(AppKillEnforcer::enumerate(mode, env).size(), 1u);

  // The process moved to another app's unit: the kept answer still matches,
  // the fresh read does not, and the next scan reads afresh.
  bundles->setDesktopAppId(10, "org.example.Other");
  EXPECT_TRUE(AppKillEnforcer::enumerate(mode, env).empty());
  // The new id shows that the stale answer is no longer given.
  EXPECT_EQ(AppKillEnforcer::identity(10, "/usr/bin/browser", env, nullptr).desktopAppId,
            "org.example.Other");
}

} // namespace
} // namespace qm
