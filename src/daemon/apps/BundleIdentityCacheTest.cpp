/*
 * Checks a cache of bundle identifiers against a fake platform that counts how often a property
 * list is read. The tests pass the time in as plain nanoseconds, so a minute goes by without
 * waiting. A lookup that leaves readCount() as it was got its answer from the cache; one that
 * raises it went back to the file.
 */
#include "daemon/apps/BundleIdentityCache.h"
#include "platform/fakes/FakeBundleInfo.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using AppKillEnforcer::BundleIdentityCache;
using platform::FakeBundleInfo;
using platform::PlistStamp;

constexpr std::uint64_t second = 1'000'000'000;

TEST(BundleIdentityCacheTest, LocatesThePropertyList) {
  struct Case {
    const char *what;
    std::vector<std::string> directories;
    std::vector<std::string> files;
    std::optional<std::string> expected;
  };
  // Each row lists what exists on disk and the path that should win. The rows also fix the order
  // of the search: Info-macos.plist beats an Info.plist beside it, and a Contents folder with no
  // list gives nothing even though Resources holds one.
  const Case cases[] = {
      {"Contents/Info.plist",
       {"/A.app/Contents"},
       {"/A.app/Contents/Info.plist"},
       "/A.app/Contents/Info.plist"},
      {"Info-macos.plist first",
       {"/A.app/Contents"},
       {"/A.app/Contents/Info.plist", "/A.app/Contents/Info-macos.plist"},
       "/A.app/Contents/Info-macos.plist"},
      {"an empty Contents ends the search",
       {"/A.app/Contents", "/A.app/Resources"},
       {"/A.app/Resources/Info.plist"},
       std::nullopt},
      {"Support Files",
       {"/A.app/Support Files"},
       {"/A.app/Support Files/Info.plist"},
       "/A.app/Support Files/Info.plist"},
      {"the folder itself", {}, {"/A.app/Info.plist"}, "/A.app/Info.plist"},
  };
  for (const auto &c : cases) {
    // A new fake for each row, so that files of an earlier row cannot answer a later one.
    FakeBundleInfo bundles;
    for (const auto &directory : c.directories) {
      bundles.addDirectory(directory);
    }
    for (const auto &file : c.files) {
      bundles.putFile(file, {PlistStamp{}, "id"});
    }
    EXPECT_EQ(BundleIdentityCache::infoPlistPath(bundles, "/A.app"), c.expected) << c.what;
  }
}

TEST(BundleIdentityCacheTest, TrustsAnEntryOnlyWhileItsFileIsUnchangedAndForAMinute) {
  FakeBundleInfo bundles;
  BundleIdentityCache cache;
  bundles.addApp("/A.app", "com.example.a");
  const std::string plist = "/A.app/Contents/Info.plist";

  EXPECT_EQ(cache.bundleIdentifier(bundles, "/A.app", 0), "com.example.a");
  EXPECT_EQ(cache.bundleIdentifier(bundles, "/A.app", 59 * second), "com.example.a");
  EXPECT_EQ(bundles.readCount(), 1);

  // Same size and times, new inode: read again.
  bundles.putFile(plist, {PlistStamp{1, 99, 100, 1, 1}, "com.example.b"});
  // The clock stands still since the last lookup, so only the changed stamp can cause this second
  // read.
  EXPECT_EQ(cache.bundleIdentifier(bundles, "/A.app", 59 * second), "com.example.b");
  EXPECT_EQ(bundles.readCount(), 2);

  // Filled at 59 s: re-read at the first lookup a minute later.
  EXPECT_EQ(cache.bundleIdentifier(bundles, "/A.app", 118 * second), "com.example.b");
  // The entry's age is 118 - 59 = 59 s here and exactly 60 s at the next lookup, which is already
  // too old. The hit at 118 s does not extend its life: age runs from the fill.
  EXPECT_EQ(bundles.readCount(), 2);
  EXPECT_EQ(cache.bundleIdentifier(bundles, "/A.app", 119 * second), "com.example.b");
  EXPECT_EQ(bundles.readCount(), 3);
}

TEST(BundleIdentityCacheTest, AnswersButNeverCachesWhatItCannotProveUnchanged) {
  const std::pair<const char *, FakeBundleInfo::File> cases[] = {
      {"changed while read", {PlistStamp{1, 1, 10, 1, 1}, "com.example.a", true, true}},
      {"untrustworthy file system", {PlistStamp{1, 1, 10, 1, 1}, "com.example.a", false}},
  };
  for (const auto &[what, file] : cases) {
    FakeBundleInfo bundles;
    BundleIdentityCache cache;
    bundles.addDirectory("/A.app/Contents");
    bundles.putFile("/A.app/Contents/Info.plist", file);
    EXPECT_EQ(cache.bundleIdentifier(bundles, "/A.app", 0), "com.example.a") << what;
    // Only one nanosecond later, so age cannot explain the second read.
    EXPECT_EQ(cache.bundleIdentifier(bundles, "/A.app", 1), "com.example.a") << what;
    EXPECT_EQ(bundles.readCount(), 2) << what;
    EXPECT_EQ(cache.size(), 0u) << what;
  }
}

TEST(BundleIdentityCacheTest, PruneDropsEntriesIdleForAMinute) {
  FakeBundleInfo bundles;
  BundleIdentityCache cache;
  bundles.addApp("/A.app", "a");
  bundles.addApp("/B.app", "b");
  cache.bundleIdentifier(bundles, "/A.app", 0);
  cache.bundleIdentifier(bundles, "/B.app", 0);
  // Moves B's last use to 30 s while A's stays at 0.
  cache.bundleIdentifier(bundles, "/B.app", 30 * second);
  cache.prune(60 * second - 1);
  EXPECT_EQ(cache.size(), 2u);
  // A has now been idle for exactly 60 s and goes. B, filled at the same moment, stays until 90 s,
  // since pruning counts from the last lookup and not from the fill.
  cache.prune(60 * second);
  EXPECT_EQ(cache.size(), 1u);
  cache.prune(90 * second);
  EXPECT_EQ(cache.size(), 0u);
}

} // namespace
} // namespace qm
