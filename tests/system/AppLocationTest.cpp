// Copies a probe program into app bundles laid out in the sandbox (real
// root-owned folders, links and a read-only bind mount) and checks the
// install-location verdict each copy reaches about itself.

#include "support/CommandRun.h"

#include "base/json/Json.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <unistd.h>

namespace qm {
namespace {

// Inside the sandbox: lay out the bundles, run each copy, print one line
// "<case> <probe JSON>" per run.
constexpr const char *layOutAndProbe = R"sh(
set -eu
probe=$1
install_at() {
  mkdir -p "$1/Contents/MacOS"
  cp "$probe" "$1/Contents/MacOS/quillmarch-app"
  chmod -R go-w "$1"
}
run() {
  name=$1
  shift
  printf '%s %s\n' "$name" "$("$@")"
}
exe=Contents/MacOS/quillmarch-app

mkdir -p /Library/home/x/Applications
ln -s /Library/home/x /Library/home-link

install_at /Applications/Corvanta.app
run eligible /Applications/Corvanta.app/$exe /Library/home-link

install_at /Applications/Utilities/Corvanta.app
run nested /Applications/Utilities/Corvanta.app/$exe /Library/home-link

install_at /Library/home/x/Applications/Corvanta.app
run user /Library/home-link/Applications/Corvanta.app/$exe /Library/home-link

install_at /Library/image/Corvanta.app
mkdir -p /Volumes/Disk
mount --bind /Library/image /Volumes/Disk
mount -o remount,bind,ro /Volumes/Disk
run readOnly /Volumes/Disk/Corvanta.app/$exe /Library/home-link

install_at /Applications/Open.app
chmod g+w /Applications/Open.app/Contents
run groupWritable /Applications/Open.app/$exe

install_at /Applications/Owned.app
chown -R 1000 /Applications/Owned.app
run foreignOwner /Applications/Owned.app/$exe

install_at /Library/elsewhere/Corvanta.app
run elsewhere /Library/elsewhere/Corvanta.app/$exe

# The Applications folder itself a link to the real one.
mkdir -p /Library/RealApps
cp -a /Applications/Corvanta.app /Library/RealApps/
umount /Applications
rmdir /Applications
ln -s /Library/RealApps /Applications
run linkedApplications /Applications/Corvanta.app/$exe
)sh";

// One sandbox run produces every case, because the script builds on its own earlier steps: its
// last case replaces /Applications with a link, so the cases under the real folder have to run
// before it. The checks afterwards only read the printed results.
TEST(AppLocationTest, VerdictOverRealFoldersLinksAndMounts) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "the sandbox needs root";
  }
  // After -c and the script text, sh takes the next argument as $0 and the one after it as $1, so
  // the probe's path arrives as the file that install_at copies.
  const auto outcome = testing::runCommand(
      {QM_SANDBOX_SCRIPT, "/bin/sh", "-c", layOutAndProbe, "lay-out-and-probe", QM_PROBE_PATH});
  // Under set -eu a failed layout step ends the script with a nonzero status. A probe that fails
  // inside run does not, since its output is only an argument of printf; that case shows up below
  // as a missing result.
  ASSERT_EQ(outcome.exitStatus, 0) << outcome.output;

  std::map<std::string, json::Json> results;
  std::istringstream lines(outcome.output);
  for (std::string line; std::getline(lines, line);) {
    const auto space = line.find(' ');
    // For "eligible {...}" the space is at 8, so the JSON starts at 9 and the name is the first 8
    // characters. Without a space, npos + 1 wraps to 0 and the whole line is parsed, then dropped
    // by the second condition.
    if (auto parsed = json::parse(line.substr(space + 1)); parsed && space != std::string::npos) {
      results[line.substr(0, space)] = *parsed;
    }
  }
  const std::map<std::string, std::string> verdicts = {
      {"eligible", "eligible"},
      {"nested", "nestedBundle"},
      {"user", "userApplications"},
      {"readOnly", "readOnlyVolume"},
      {"groupWritable", "unprotectedFolders"},
      {"foreignOwner", "unprotectedFolders"},
      {"elsewhere", "elsewhere"},
      {"linkedApplications", "eligible"},
  };
  for (const auto &[name, verdict] : verdicts) {
    // This has to come before the lookups: operator[] on the map would insert an empty value for a
    // case that printed nothing usable.
    ASSERT_TRUE(results.contains(name)) << name << "\n" << outcome.output;
    EXPECT_EQ(results[name]["verdict"], verdict) << name << ": " << results[name].dump();
  }
  EXPECT_EQ(results["eligible"]["bundle"], "/Applications/Corvanta.app");
  EXPECT_EQ(results["eligible"]["rootOnly"], true);
  EXPECT_EQ(results["eligible"]["readOnly"], false);
  // The probe was started through /Library/home-link, yet the bundle is expected under the folder
  // that link points to.
  EXPECT_EQ(results["user"]["bundle"], "/Library/home/x/Applications/Corvanta.app");
  EXPECT_EQ(results["user"]["userApplications"], "/Library/home/x/Applications");
  EXPECT_EQ(results["readOnly"]["readOnly"], true);
  // By this case /Applications is itself a link, so both paths are expected at its target.
  EXPECT_EQ(results["linkedApplications"]["bundle"], "/Library/RealApps/Corvanta.app");
  EXPECT_EQ(results["linkedApplications"]["systemApplications"], "/Library/RealApps");
}

} // namespace
} // namespace qm
