/*
 * Exercises the marker's life on a real file system: saving, loading, deleting and the inputs that
 * must load as nothing. Each test gets its own temporary directory, and a fake that records synced
 * folders stands in where durability cannot be seen from the file itself.
 */
#include "daemon/backend/LeaseMissingMarker.h"

#include "base/files/AtomicFile.h"
#include "support/SyncedFolders.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace qm {
namespace {

class LeaseMissingMarkerTest : public ::testing::Test {
protected:
  // Removed after every other member has ended.
  testing::TempDir temp_;

  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    dir = temp_.path().string();
    // Set only after the directory is known to exist, since the tests write here directly.
    path = dir + "/lock_in_lease_missing.json";
  }

  std::string dir;
  std::string path;
};

TEST_F(LeaseMissingMarkerTest, SavesOwnerOnlyAndLoadsBack) {
  // A file left with wider permissions is replaced by an owner-only one.
  ASSERT_TRUE(files::atomicWrite(path, "{}", 0644).isOk());
  // The account has no second member, so the exact text below also shows that an absent one is
  // left out instead of written as null.
  const LeaseMissingMarker marker{"B", LockInAccount{"0123456789abcdef", std::nullopt}};
  ASSERT_TRUE(marker.save(path));

  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type bits and keeps the permission and special bits.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(*files::readFile(path, 1024),
            R"({"account":{"tokenFingerprint":"0123456789abcdef"},"bootSessionUUID":"B"})");
  EXPECT_EQ(LeaseMissingMarker::load(path), marker);

  LeaseMissingMarker::deleteFile(path);
  EXPECT_FALSE(files::exists(path));
  LeaseMissingMarker::deleteFile(path); // absent: ignored
}

TEST_F(LeaseMissingMarkerTest, SaveFlushesTheFolderSoTheMarkerSurvivesACrash) {
  // Folders recorded earlier would otherwise appear in the list, which must hold exactly one
  // entry.
  fakes::SyncedFolders::clear();
  // The extra parentheses keep the macro from splitting its argument at the comma inside the
  // braces.
  ASSERT_TRUE((LeaseMissingMarker{"B", LockInAccount{"f", std::nullopt}}.save(path)));
  EXPECT_EQ(fakes::SyncedFolders::paths(),
            std::vector<std::string>{std::filesystem::canonical(dir).string()});
}

TEST_F(LeaseMissingMarkerTest, WithoutAPathThereIsNothingToDo) {
  const LeaseMissingMarker marker{"B", LockInAccount{"f", "u"}};
  EXPECT_TRUE(marker.save(std::nullopt));
  EXPECT_EQ(LeaseMissingMarker::load(std::nullopt), std::nullopt);
}

TEST_F(LeaseMissingMarkerTest, FilesThatDoNotDecodeLoadAsNone) {
  // Covers empty text, a non-object, each required key missing, a boot id of the wrong type and an
  // account without its fingerprint.
  for (const std::string text :
       {"", "[]", R"({"bootSessionUUID":"B"})", R"({"account":{"tokenFingerprint":"f"}})",
        R"({"bootSessionUUID":1,"account":{"tokenFingerprint":"f"}})",
        R"({"bootSessionUUID":"B","account":{}})"}) {
    ASSERT_TRUE(files::atomicWrite(path, text, 0600).isOk());
    EXPECT_EQ(LeaseMissingMarker::load(path), std::nullopt) << text;
  }
  // save does not create missing folders; it returns false.
  EXPECT_FALSE((LeaseMissingMarker{"B", {}}.save(dir + "/missing-dir/marker.json")));
}

TEST_F(LeaseMissingMarkerTest, ALinkInPlaceOfTheMarkerLoadsAsNone) {
  const std::string elsewhere = dir + "/elsewhere.json";
  // The target is a valid marker, so only the link makes the load fail.
  ASSERT_TRUE((LeaseMissingMarker{"B", LockInAccount{"f", std::nullopt}}.save(elsewhere)));
  std::filesystem::create_symlink(elsewhere, path);
  EXPECT_EQ(LeaseMissingMarker::load(path), std::nullopt);
}

} // namespace
} // namespace qm
