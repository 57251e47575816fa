/*
 * Checks where the app's bundle may run from, the texts shown when it may not, and how paths are
 * turned into the facts that decide it. The first test feeds hand-made contexts straight to the
 * decision, so it needs no disk. The last one builds real folders and links under /tmp and runs
 * the whole path: inputs become a context, and the context becomes a reason or nothing. No reason
 * means the location is accepted.
 */
#include "app/shell/AppLocationPolicy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace qm {
namespace {

namespace fs = std::filesystem;
using AppLocationPolicy::Context;
using AppLocationPolicy::Reason;

// The fields are filled by position, so a change in their order changes what each case tests. The
// trailing true is bundleChainRootOnly; the defaults describe a writable volume and a known user
// Applications folder.
Context at(std::string bundle, std::optional<bool> readOnly = false,
           std::optional<std::string> userApplications = "/Users/x/Applications") {
  return {std::move(bundle), "/Applications", readOnly, std::move(userApplications), true};
}

// Each case goes through evaluate alone and compares one optional reason.
TEST(AppLocationPolicyTest, EvaluatesWhereTheBundleLies) {
  struct Case {
    std::string name;
    Context context;
    std::optional<Reason> expected;
  };
  // Starts from the context that is accepted and changes one field, so the reason expected for it
  // can come only from that field.
  Context unprotected = at("/Applications/Corvanta.app");
  unprotected.bundleChainRootOnly = false;
  // Some cases fix which rule wins. The translocated path is also read-only, yet must give
  // translocated; a read-only mount does not matter directly in /Applications. An unknown flag
  // must not count as read-only, so the same volume path changes from readOnlyVolume to elsewhere.
  // Paths compare by whole folder names and by case: /ApplicationsOld and /applications are both
  // elsewhere.
  const std::vector<Case> cases = {
      {"directly in Applications", at("/Applications/Corvanta.app"), std::nullopt},
      {"even on a read-only mount", at("/Applications/Corvanta.app", true), std::nullopt},
      {"folders others can change", unprotected, Reason::unprotectedFolders},
      {"in a subfolder", at("/Applications/Utilities/Corvanta.app"), Reason::nestedBundle},
      {"user Applications", at("/Users/x/Applications/Corvanta.app"), Reason::userApplications},
      {"deeper in user Applications", at("/Users/x/Applications/Tools/Corvanta.app"),
       Reason::userApplications},
      {"disk image", at("/Volumes/Corvanta/Corvanta.app", true), Reason::readOnlyVolume},
      {"unknown read-only flag", at("/Volumes/Corvanta/Corvanta.app", std::nullopt),
       Reason::elsewhere},
      {"translocated", at("/private/var/folders/AppTranslocation/AB/d/Corvanta.app", true),
       Reason::translocated},
      {"downloads", at("/Users/x/Downloads/Corvanta.app"), Reason::elsewhere},
      {"volume root", at("/Corvanta.app"), Reason::elsewhere},
      {"no user Applications", at("/Users/x/Applications/Corvanta.app", false, std::nullopt),
       Reason::elsewhere},
      {"a folder named like Applications", at("/ApplicationsOld/Corvanta.app"), Reason::elsewhere},
      {"case differs", at("/applications/Corvanta.app"), Reason::elsewhere},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the case's name tells which one failed.
  for (const Case &c : cases) {
    EXPECT_EQ(AppLocationPolicy::evaluate(c.context), c.expected) << c.name;
  }
}

// The texts are compared in full, so any change of wording has to be made here as well.
TEST(AppLocationPolicyTest, AlertTextsAndLogLine) {
  // The install location the package uses, and how to get the app there.
  const std::string first = "Corvanta needs to run from /Applications/Corvanta.app, where its "
                            "package installs it, to set up its content filter. ";
  // Each text is the first part, at most one sentence about this copy, and this last part.
  // Elsewhere has no middle sentence.
  const std::string install = "Install Corvanta with its package (sudo scripts/install), then "
                              "open it from /Applications/Corvanta.app.";
  EXPECT_EQ(AppLocationPolicy::informativeText(Reason::translocated),
            first + "This copy is on a read-only volume. " + install);
  // Both reasons share one text; only the reason itself tells them apart.
  EXPECT_EQ(AppLocationPolicy::informativeText(Reason::readOnlyVolume),
            AppLocationPolicy::informativeText(Reason::translocated));
  EXPECT_EQ(AppLocationPolicy::informativeText(Reason::userApplications),
            first + "This copy is in your own ~/Applications. " + install);
  EXPECT_EQ(AppLocationPolicy::informativeText(Reason::nestedBundle),
            first + "This copy is in a folder inside /Applications. " + install);
  EXPECT_EQ(AppLocationPolicy::informativeText(Reason::elsewhere), first + install);
  EXPECT_EQ(AppLocationPolicy::kAlertMessage, "Install Corvanta in /Applications");
  EXPECT_EQ(AppLocationPolicy::kShowApplicationsButton, "Open /Applications");
  EXPECT_EQ(AppLocationPolicy::ineligibleLogLine(Reason::userApplications, "/home/x/A/C.app"),
            "[AppLocation] ineligible (userApplications): /home/x/A/C.app");
}

// The bundle is found from the text of the path; these folders need not exist.
TEST(AppLocationPolicyTest, BundleOfTheExecutable) {
  EXPECT_EQ(AppLocationPolicy::bundlePathOfExecutable(
                "/Applications/Corvanta.app/Contents/MacOS/quillmarch-app"),
            "/Applications/Corvanta.app");
  // With one bundle inside another, the inner one that directly holds Contents/MacOS is the
  // answer, not the outer.
  EXPECT_EQ(AppLocationPolicy::bundlePathOfExecutable("/opt/Outer.app/In.app/Contents/MacOS/x"),
            "/opt/Outer.app/In.app");
  // A program outside any bundle gives its own path back unchanged.
  EXPECT_EQ(AppLocationPolicy::bundlePathOfExecutable("/usr/bin/quillmarch-app"),
            "/usr/bin/quillmarch-app");
}

// Real folders with links; ownership and read-only mounts are shown in the
// sandbox's system test, where root-owned folders and mounts can be made.
TEST(AppLocationPolicyTest, ContextResolvesLinksOnBothSides) {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a string
  // literal.
  char pattern[] = "/tmp/qm-app-location-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  // /tmp can itself be a link, as on macOS. The expectations below are resolved paths, so the base
  // has to be resolved first.
  const std::string dir = fs::canonical(pattern).string();
  const std::string program = dir + "/Applications/Corvanta.app/Contents/MacOS/quillmarch-app";
  // The stream on the next line does not create missing folders.
  fs::create_directories(fs::path(program).parent_path());
  std::ofstream(program) << "#!/bin/sh\n";
  // This bundle gets folders but no program file; the second half of the test still expects it to
  // be recognised.
  fs::create_directories(dir + "/home/x/Applications/Nested/Corvanta.app/Contents/MacOS");
  fs::create_directory_symlink(dir + "/Applications", dir + "/Apps");
  fs::create_directory_symlink(dir + "/home/x", dir + "/home-link");

  AppLocationPolicy::ContextInputs inputs;
  inputs.executablePath = dir + "/Apps/Corvanta.app/Contents/MacOS/quillmarch-app";
  // Goes through the link and ends in a slash, and both must be gone from the resolved path.
  inputs.systemApplicationsPath = dir + "/Apps/";
  inputs.home = dir + "/home-link";
  // The folders above were made by this same user.
  inputs.installerUid = ::geteuid();
  const Context context = AppLocationPolicy::context(inputs);
  EXPECT_EQ(context.resolvedBundlePath, dir + "/Applications/Corvanta.app");
  EXPECT_EQ(context.resolvedSystemApplicationsPath, dir + "/Applications");
  EXPECT_EQ(context.resolvedUserApplicationsPath, dir + "/home/x/Applications");
  // The field is optional, so this also fails when the flag is unknown.
  EXPECT_EQ(context.volumeIsReadOnly, false);
  EXPECT_FALSE(context.bundleChainRootOnly); // /tmp is writable by all
  // Both sides resolve to the same Applications folder, so the place is accepted and the writable
  // chain decides.
  EXPECT_EQ(AppLocationPolicy::evaluate(context), Reason::unprotectedFolders);

  // Only the program's path changes. This bundle also lies under /tmp, so the result shows that a
  // wrong place is reported ahead of unprotected folders.
  inputs.executablePath =
      dir + "/home-link/Applications/Nested/Corvanta.app/Contents/MacOS/quillmarch-app";
  EXPECT_EQ(AppLocationPolicy::evaluate(AppLocationPolicy::context(inputs)),
            Reason::userApplications);
  fs::remove_all(dir);
}

} // namespace
} // namespace qm
