/*
 * Writes generated launcher scripts to a temporary directory and runs them with /bin/sh, so the
 * quoting and octal escapes are judged by a real shell and not only as text. Creating or leaving
 * out the plist selects the script's branch, and a dwell of 0 makes the final sleep return at
 * once.
 */
#include "extension-support/NativeHostLauncher.h"

#include "support/CommandRun.h"
#include "support/TempDir.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace qm {
namespace {

namespace fs = std::filesystem;

TEST(NativeHostLauncherTest, NamesAndQuoting) {
  EXPECT_EQ(NativeHostLauncher::path("/Users/a", CorvantaFlavour::dev),
            "/Users/a/Library/Application Support/Corvanta/native-host.dev.sh");
  EXPECT_EQ(NativeHostLauncher::shellQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(NativeHostLauncher::unavailableFrameJSON.size(), 217u);
  EXPECT_EQ(NativeHostLauncher::lengthPrefix(), "\\331\\000\\000\\000");
  EXPECT_EQ(Flavour::fromRawValue("dev"), CorvantaFlavour::dev);
  EXPECT_EQ(Flavour::fromRawValue("Prod"), std::nullopt);
  EXPECT_EQ(Flavour::nativeHostName(CorvantaFlavour::dev), "com.corvanta.native_messaging.dev");
}

TEST(NativeHostLauncherTest, WithTheServiceGoneTheScriptAnswersWithTheUnavailableFrame) {
  testing::TempDir dir;
  const std::string script = dir / "launcher.sh";
  const std::string plist = dir / "com.corvanta.daemon.service";
  // The host path names no file, which does not matter here: the directory is readable and holds
  // no plist, so the script goes straight to the frame.
  ASSERT_TRUE(NativeHostLauncher::write(
      NativeHostLauncher::script(dir / "no host", CorvantaFlavour::prod, plist, 0), script));
  const auto run = testing::runCommand({"/bin/sh", script});
  // The explicit size keeps the three zero bytes, at the first of which a plain C string would
  // end. With the body that makes 4 + 217 = 221 bytes.
  std::string expected("\331\0\0\0", 4);
  expected += NativeHostLauncher::unavailableFrameJSON;
  EXPECT_EQ(run.output, expected);
  EXPECT_EQ(run.output.size(), 221u);
}

TEST(NativeHostLauncherTest, WithTheServiceInstalledTheScriptRunsTheHostOrSaysNothing) {
  testing::TempDir dir;
  const std::string plist = dir / "com.corvanta.daemon.service";
  std::ofstream(plist) << "[Unit]\n";
  // The space and quotes in the name show that HOST survives the shell's parsing.
  const std::string host = dir / "the 'host'";
  std::ofstream(host) << "#!/bin/sh\necho ran \"$@\"\n";
  fs::permissions(host, fs::perms(0755));
  const std::string script = dir / "launcher.sh";
  ASSERT_TRUE(NativeHostLauncher::write(
      NativeHostLauncher::script(host, CorvantaFlavour::prod, plist, 0), script));
  EXPECT_EQ(testing::runCommand({"/bin/sh", script, "chrome-extension://x/"}).output,
            "ran chrome-extension://x/\n");
  // With the plist present but the host not executable, the output must be empty; a frame here
  // would wrongly tell the extension that the service is gone.
  fs::permissions(host, fs::perms(0644));
  EXPECT_EQ(testing::runCommand({"/bin/sh", script}).output, "");
}

TEST(NativeHostLauncherTest, WritingTwiceLeavesOneExecutableFileAndNoTemporary) {
  testing::TempDir dir;
  const std::string script = dir / "a/b/launcher.sh";
  // Under this mask a file merely opened with 0755 would end up 0700, so the check below proves
  // that the mode does not depend on the mask. The mask is process-wide and is put back before the
  // checks.
  const mode_t old = ::umask(077);
  ASSERT_TRUE(NativeHostLauncher::write("one", script));
  ASSERT_TRUE(NativeHostLauncher::write("two", script));
  ::umask(old);
  struct stat info {};
  ASSERT_EQ(::stat(script.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "a/b"), fs::directory_iterator()), 1);
  // A link in place of the temporary or the script is never written through.
  fs::create_symlink(dir / "elsewhere", dir / "link.sh");
  // The link's target does not exist, so a write that followed the link would create it.
  ASSERT_TRUE(NativeHostLauncher::write("three", dir / "link.sh"));
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

} // namespace
} // namespace qm
