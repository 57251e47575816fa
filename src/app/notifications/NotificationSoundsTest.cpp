/*
 * Exercises the sound installation against real files in a temporary tree that is made for each
 * test and removed after it. SetUp fills a source folder with four small files, the tests then
 * damage the source or the destination, and install() runs the code with a log sink that collects
 * lines. Checks compare the returned names, the collected lines and the files left on disk.
 */
#include "app/notifications/NotificationSounds.h"

#include "base/files/AtomicFile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace qm {
namespace {

namespace fs = std::filesystem;

// Alphabetical on purpose of comparison: the installer returns names in the order of a sorted map,
// and the tests compare whole vectors.
const std::vector<std::string> kNames = {"corvanta-gain.aiff", "corvanta-loss.aiff",
                                         "corvanta-reblock.aiff", "corvanta-signature.aiff"};

class NotificationSoundsTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "sounds-XXXXXX";
    // mkdtemp replaces the X characters in place, so the folder's real name is known only after
    // the call above.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
    fs::create_directories(resources());
    for (const std::string &name : kNames) {
      put(resources() / name, "sound of " + name);
    }
  }
  void TearDown() override { fs::remove_all(root); }

  fs::path resources() const { return root / "bundle" / "sounds"; }
  // SetUp leaves this folder out, so a first install has to create it with its parents.
  fs::path sounds() const { return root / "home" / ".local" / "share" / "sounds"; }

  static void put(const fs::path &path, const std::string &bytes) {
    // A failed ASSERT here returns from put alone; the calling test is marked failed but runs on.
    ASSERT_TRUE(files::atomicWrite(path.string(), bytes, 0644));
  }

  std::vector<std::string> install() {
    return NotificationSounds::installIntoUserLibrary(
        {resources().string(), sounds().string(),
         [this](std::string_view line) { lines.emplace_back(line); }});
  }

  fs::path root;
  // Grows over successive installs, so a test clears it before checking the lines of a later run.
  std::vector<std::string> lines;
};

TEST_F(NotificationSoundsTest, WritesOnlyWhatDiffersAndSaysWhatItKept) {
  EXPECT_EQ(install(), kNames);
  lines.clear();
  EXPECT_TRUE(install().empty());
  EXPECT_TRUE(lines.empty()) << "all in place: nothing written, nothing logged";

  put(sounds() / "corvanta-loss.aiff", "an older loss");
  // One of the four differs, so one name is returned and the other three make up the "kept 3" in
  // the log line.
  EXPECT_EQ(install(), std::vector<std::string>{"corvanta-loss.aiff"});
  EXPECT_EQ(lines, std::vector<std::string>{"[NotificationSounds] installed corvanta-loss.aiff "
                                            "into " +
                                            sounds().string() + " (kept 3)"});
  EXPECT_EQ(files::readFile((sounds() / "corvanta-loss.aiff").string(), 1024),
            "sound of corvanta-loss.aiff");
}

// Resources that are missing, links, FIFOs or too large are skipped with
// their own line; the other sounds still go in.
TEST_F(NotificationSoundsTest, OnlyRegularBoundedResourcesAreRead) {
  fs::remove(resources() / "corvanta-gain.aiff");
  fs::remove(resources() / "corvanta-loss.aiff");
  // The link gets a readable target on the next line, so the refusal has to come from its being a
  // link and not from a missing file.
  fs::create_symlink(root / "elsewhere", resources() / "corvanta-loss.aiff");
  put(root / "elsewhere", "not ours");
  fs::remove(resources() / "corvanta-reblock.aiff");
  // A plain blocking open of a FIFO for reading waits for a writer, and there is none here; the
  // install must report an error instead of hanging.
  ASSERT_EQ(::mkfifo((resources() / "corvanta-reblock.aiff").c_str(), 0600), 0);
  // One byte over the bound, 8388609 against 8388608, which pins the limit as inclusive together
  // with the read's refusal.
  fs::resize_file(resources() / "corvanta-signature.aiff", NotificationSounds::maxSoundBytes + 1);

  EXPECT_TRUE(install().empty());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[NotificationSounds] bundled sound missing: corvanta-gain.aiff",
                       "[NotificationSounds] cannot read bundled corvanta-loss.aiff: a link, "
                       "not followed",
                       "[NotificationSounds] cannot read bundled corvanta-reblock.aiff: not a "
                       "regular file",
                       "[NotificationSounds] cannot read bundled corvanta-signature.aiff: larger "
                       "than a sound may be"}));
  EXPECT_FALSE(fs::exists(sounds())) << "nothing read: no folder made";

  put(resources() / "corvanta-signature.aiff", "signature");
  lines.clear();
  // The other three sources are still unusable, yet a single readable sound is enough for the
  // folder to be made.
  EXPECT_EQ(install(), std::vector<std::string>{"corvanta-signature.aiff"});
}

TEST_F(NotificationSoundsTest, ALinkInTheSoundsFolderIsReplacedNotWrittenThrough) {
  fs::create_directories(sounds());
  put(root / "target", "keep me");
  fs::create_symlink(root / "target", sounds() / "corvanta-gain.aiff");
  EXPECT_EQ(install(), kNames);
  EXPECT_FALSE(fs::is_symlink(sounds() / "corvanta-gain.aiff"));
  // Had the write followed the link, this file would now hold the gain sound.
  EXPECT_EQ(files::readFile((root / "target").string(), 1024), "keep me");
}

TEST_F(NotificationSoundsTest, AFolderThatCannotBeMadeOrWrittenIsLogged) {
  fs::create_directories(sounds().parent_path());
  // A regular file at the folder's own path stops the run before any sound is written, hence
  // exactly one line.
  put(sounds(), "a file where the folder goes");
  EXPECT_TRUE(install().empty());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(
      lines[0].starts_with("[NotificationSounds] cannot create " + sounds().string() + ": "))
      << lines[0];

  fs::remove(sounds());
  // A file cannot replace a directory, so this sound fails while the other three go in. Its line
  // comes first because gain sorts first and the summary is logged after the loop.
  fs::create_directories(sounds() / "corvanta-gain.aiff"); // a folder in a sound's place
  lines.clear();
  EXPECT_EQ(install().size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("[NotificationSounds] cannot write corvanta-gain.aiff into " +
                                   sounds().string() + ": "))
      << lines[0];
}

} // namespace
} // namespace qm
